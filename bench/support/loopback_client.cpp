#include "support/loopback_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace welmora {

int connectLoopback(int port, int receiveBuffer) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // The buffer is set before connect, since the kernel fixes the connection's window scale at
    // the handshake.
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

LoopbackOutcome askLoopback(int port, const std::string& request, std::chrono::seconds patience) {
    using Clock = std::chrono::steady_clock;
    LoopbackOutcome outcome;
    // Taken before connecting, so both ms and the deadline include the connection and the sending.
    const auto start = Clock::now();
    const int fd = connectLoopback(port);
    if (fd < 0) {
        std::fprintf(stderr, "cannot connect to port %d\n", port);
        std::exit(1);
    }
    std::string_view left = request;
    while (!left.empty()) {
        // MSG_NOSIGNAL turns a peer that has closed into an error return instead of SIGPIPE. On
        // any error sending stops, and whatever answer came is still read.
        const ssize_t sent = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
        if (sent <= 0) break;
        left.remove_prefix(static_cast<std::size_t>(sent));
    }
    std::string received;
    const auto giveUp = start + patience;
    bool ended = false;
    while (!ended && Clock::now() < giveUp) {
        pollfd ready{fd, POLLIN, 0};
        // A 100 ms poll bounds how late the deadline is noticed; a timeout or interrupted poll
        // just loops.
        if (::poll(&ready, 1, 100) <= 0) continue;
        char bytes[65536];
        const ssize_t got = ::recv(fd, bytes, sizeof bytes, 0);
        if (got <= 0) {
            ended = true;
        } else {
            received.append(bytes, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    outcome.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    outcome.bareClose = ended && received.empty();
    // "HTTP/1.1 200 OK" yields 200 from offset 9; twelve bytes guarantee the three digits are
    // there.
    if (received.starts_with("HTTP/1.1 ") && received.size() >= 12) outcome.status = std::atoi(received.c_str() + 9);
    if (const std::size_t head = received.find("\r\n\r\n"); head != std::string::npos) {
        outcome.body = received.substr(head + 4);
        const std::size_t length = received.find("Content-Length: ");
        // Only an exact, case-sensitive "Content-Length: " before the blank line counts.
        // "Content-Length: 5" with body "hello" gives true; without the header the short-circuit
        // gives false.
        outcome.whole = length < head && std::strtoull(received.c_str() + length + 16, nullptr, 10) == outcome.body.size();
    }
    return outcome;
}

}  // namespace welmora
