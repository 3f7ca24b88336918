/*
 * Test-side HTTP helpers that open a loopback TCP connection, write raw request bytes and collect
 * what the server sends back. roundTrip and answerWhileSending stop reading once responseLength
 * reports a complete first response, while exchange reads until the peer closes or a minute
 * passes. sendAll and readSome are the shared loops underneath; readSome appends to the caller's
 * buffer, so each reader grows one string across many reads. firstAnswer then splits that string
 * into an Answer with a status, lowercased header names and a body cut to Content-Length.
 */
#include "support/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cerrno>
#include <stdexcept>

namespace welmora::testing {

int connectTo(const char* address, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &peer.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::optional<std::size_t> responseLength(const std::string& raw) {
    auto headEnd = raw.find("\r\n\r\n");
    if (headEnd == std::string::npos) return std::nullopt;
    std::size_t length = 0;
    std::string head = raw.substr(0, headEnd);
    // Lowercased so the Content-Length search matches any capitalisation the server uses; the
    // search includes the leading CRLF, so only a header line can match, never the status line.
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // 18 is the length of the searched text; stoul reads the digits and stops at the following CR
    // or at the end of the head, e.g. "...\r\ncontent-length: 5" gives 5.
    if (auto at = head.find("\r\ncontent-length: "); at != std::string::npos) length = std::stoul(head.substr(at + 18));
    // The head of an answer to HEAD announces a body that does not follow; "100 Continue" has none.
    if (head.starts_with("http/1.1 100 ")) return headEnd + 4;
    // Example: with the blank line found at 36 and Content-Length 5, the response is complete once
    // raw holds 45 bytes; bytes beyond that are not counted.
    if (raw.size() < headEnd + 4 + length) return std::nullopt;
    return headEnd + 4 + length;
}

namespace {

void sendAll(int fd, std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes writing to a closed peer fail with EPIPE instead of raising SIGPIPE,
        // which would end the test process.
        auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // Any other error, or zero bytes sent, stops sending without a word; the caller then reads
        // whatever the server answered.
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
}

// Reads what is there; false when the peer closed or failed.
bool readSome(int fd, std::string& received) {
    char buffer[4096];
    ssize_t n = 0;
    do {
        n = ::recv(fd, buffer, sizeof(buffer), 0);
    } while (n < 0 && errno == EINTR);
    // Zero is the peer's orderly close, negative a failure other than an interrupt.
    if (n <= 0) return false;
    received.append(buffer, static_cast<std::size_t>(n));
    return true;
}

}  // namespace

std::string roundTrip(int port, std::string_view bytes) {
    int fd = connectTo("127.0.0.1", port);
    if (fd < 0) throw std::runtime_error("cannot connect");
    sendAll(fd, bytes);
    std::string received;
    // A single recv takes up to 4096 bytes, so the string may hold bytes past the first response.
    while (!responseLength(received) && readSome(fd, received)) {
    }
    ::close(fd);
    return received;
}

std::string exchange(int port, std::string_view bytes) {
    int fd = connectTo("127.0.0.1", port);
    if (fd < 0) throw std::runtime_error("cannot connect");
    sendAll(fd, bytes);
    std::string received;
    // A minute in all, however many reads a long answer takes.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < giveUp) {
        pollfd ready{fd, POLLIN, 0};
        // poll waits at most 250 ms so the deadline is checked again; a timeout or poll error just
        // loops, and only a readable socket that yields nothing ends early.
        if (::poll(&ready, 1, 250) > 0 && !readSome(fd, received)) break;
    }
    ::close(fd);
    return received;
}

std::string answerWhileSending(int port, std::string_view head, std::chrono::seconds patience) {
    int fd = connectTo("127.0.0.1", port);
    if (fd < 0) throw std::runtime_error("cannot connect");
    sendAll(fd, head);
    std::string received;
    // Four rounds a second: the default 20 seconds gives 80 rounds, so at most 80 body bytes are
    // sent.
    const int rounds = static_cast<int>(patience.count() * 4);
    for (int i = 0; i < rounds && !responseLength(received); ++i) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 250) > 0) {
            if (!readSome(fd, received)) break;
        } else {
            // Nothing readable within 250 ms: one more byte keeps a server that waits for the body
            // reading.
            sendAll(fd, "x");
        }
    }
    ::close(fd);
    // A partial answer counts as none.
    return responseLength(received) ? received : std::string();
}

std::optional<std::string> Answer::header(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? std::nullopt : std::optional(found->second);
}

Answer firstAnswer(const std::string& raw) {
    Answer answer;
    auto headEnd = raw.find("\r\n\r\n");
    // Status stays 0 unless raw starts with an HTTP/1.1 status line and holds the blank line that
    // ends the head.
    if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || headEnd == std::string::npos) return answer;
    // The three digits after the version, e.g. "HTTP/1.1 404 Not Found" gives 404.
    answer.status = std::stoi(raw.substr(9, 3));
    std::size_t line = raw.find("\r\n") + 2;
    while (line < headEnd) {
        auto end = raw.find("\r\n", line);
        auto colon = raw.find(':', line);
        std::string name = raw.substr(line, colon - line);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The value starts two characters past the colon, skipping it and one space; the multimap
        // keeps every line of a repeated name.
        answer.headers.emplace(name, raw.substr(colon + 2, end - colon - 2));
        line = end + 2;
    }
    std::size_t length = std::stoul(answer.header("content-length").value_or("0"));
    // A body shorter than Content-Length is taken as far as raw goes; without the header the body
    // is empty.
    answer.body = raw.substr(headEnd + 4, std::min(length, raw.size() - headEnd - 4));
    return answer;
}

}  // namespace welmora::testing
