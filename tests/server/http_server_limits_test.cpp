// The local server against clients that do not play fair, over real sockets: requests that
// trickle, connections that pile up, bodies that would fill memory, framing that two readers
// could read differently, and heads that are refused before their bodies are read.
#include "server/http_server.hpp"

#include "support/raw_http.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using welmora::HTTPRequest;
using welmora::HTTPResponse;
using welmora::HTTPServerLimits;
using welmora::HTTPServerOptions;
using welmora::WelmoraHTTPServer;
using welmora::testing::answerWhileSending;
using welmora::testing::connectTo;
using welmora::testing::firstAnswer;
using welmora::testing::roundTrip;

namespace limits_test {

// Answers "METHOD TARGET BODY-LENGTH" and remembers the targets it saw.
struct Targets {
    std::mutex mutex;
    std::vector<std::string> seen;

    welmora::HTTPHandler handler() {
        return [this](const HTTPRequest& request) {
            std::lock_guard lock(mutex);
            seen.push_back(request.target);
            return HTTPResponse{200, "text/plain", request.method + " " + request.target + " " + std::to_string(request.body.size()), {}};
        };
    }
    bool saw(const std::string& target) {
        std::lock_guard lock(mutex);
        return std::find(seen.begin(), seen.end(), target) != seen.end();
    }
};

// Limits whose times are long enough that nothing in a test runs into one by accident.
HTTPServerLimits patientLimits() {
    HTTPServerLimits limits;
    limits.idleTimeout = std::chrono::minutes(5);
    limits.readTimeout = std::chrono::minutes(5);
    limits.headTimeout = std::chrono::minutes(5);
    limits.bodyGrace = std::chrono::minutes(5);
    return limits;
}

void sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// What the server sends on `fd` until it closes the connection or a minute passes.
std::string readToClose(int fd) {
    std::string received;
    for (int i = 0; i < 240; ++i) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 250) <= 0) continue;
        char bytes[4096];
        const ssize_t got = ::recv(fd, bytes, sizeof bytes, 0);
        if (got <= 0) break;
        received.append(bytes, static_cast<std::size_t>(got));
    }
    return received;
}

// Waits (at most a minute) until `holds` is true.
bool eventually(const std::function<bool()>& holds) {
    for (int i = 0; i < 1200; ++i) {
        if (holds()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return holds();
}

}  // namespace limits_test

using namespace limits_test;

TEST(HTTPServerLimits, ATricklingHeadOrBodyIsEndedAtItsDeadlineNotKeptAliveByEachByte) {
    // Each case sends one byte every quarter second, well within the time allowed between
    // bytes; the head's own deadline, or the body's least rate, ends it with 408.
    struct Case {
        const char* name;
        std::function<void(HTTPServerLimits&)> limit;
        std::string head;
    };
    const Case cases[] = {
        {"a head that never ends", [](HTTPServerLimits& l) { l.headTimeout = std::chrono::seconds(1); },
         "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: "},
        {"blank lines that never become a request", [](HTTPServerLimits& l) { l.headTimeout = std::chrono::seconds(1); }, "\r\n"},
        {"a body below the least rate",
         [](HTTPServerLimits& l) {
             l.bodyGrace = std::chrono::milliseconds(500);
             l.minBodyRate = 1024 * 1024;
         },
         "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Targets targets;
        HTTPServerOptions options;
        options.limits = patientLimits();
        c.limit(options.limits);
        WelmoraHTTPServer server;
        server.start(targets.handler(), "127.0.0.1", 0, options);
        const std::string raw = c.head == "\r\n" ? [&] {
            // Blank lines only: sent one CRLF at a time.
            const int fd = connectTo("127.0.0.1", *server.port());
            std::string received;
            for (int i = 0; i < 240 && !welmora::testing::responseLength(received); ++i) {
                sendAll(fd, "\r\n");
                pollfd ready{fd, POLLIN, 0};
                if (::poll(&ready, 1, 250) > 0) {
                    char bytes[4096];
                    const ssize_t got = ::recv(fd, bytes, sizeof bytes, 0);
                    if (got <= 0) break;
                    received.append(bytes, static_cast<std::size_t>(got));
                }
            }
            ::close(fd);
            return received;
        }()
                                                   : answerWhileSending(*server.port(), c.head, std::chrono::seconds(60));
        EXPECT_EQ(firstAnswer(raw).status, 408) << raw;
        EXPECT_EQ(firstAnswer(raw).header("connection"), "close");
        EXPECT_TRUE(targets.seen.empty());
    }
}

TEST(HTTPServerLimits, WhenTheConnectionsRunOutTheOldestIncompleteOneMakesRoom) {
    Targets targets;
    HTTPServerOptions options;
    options.limits = patientLimits();
    options.limits.mostConnections = 4;
    WelmoraHTTPServer server;
    server.start(targets.handler(), "127.0.0.1", 0, options);
    const int port = *server.port();

    // Four connections hold their place with a head that never ends.
    std::vector<int> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(connectTo("127.0.0.1", port));
        sendAll(held.back(), "GET /held HTTP/1.1\r\n");
        ASSERT_TRUE(eventually([&] { return server.connectionCount() == held.size(); }));
    }
    // New clients are served all the same; each keeps its connection open after its answer,
    // so each takes a place.
    std::vector<int> served;
    for (int i = 0; i < 3; ++i) {
        served.push_back(connectTo("127.0.0.1", port));
        sendAll(served.back(), "GET /new HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string raw;
        while (!welmora::testing::responseLength(raw)) {
            char bytes[4096];
            const ssize_t got = ::recv(served.back(), bytes, sizeof bytes, 0);
            if (got <= 0) break;
            raw.append(bytes, static_cast<std::size_t>(got));
        }
        EXPECT_EQ(firstAnswer(raw).body, "GET /new 0") << i;
    }
    // They took the places of the oldest incomplete requests, not those of the clients served
    // (idle now): the first three held connections were closed, the last one is still open.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(readToClose(held[i]), "") << i;
    }
    pollfd last{held[3], POLLIN, 0};
    EXPECT_EQ(::poll(&last, 1, 0), 0);
    EXPECT_EQ(server.connectionCount(), 4u);
    for (int fd : held) ::close(fd);
    for (int fd : served) ::close(fd);
}

// Serves three connections that hold incomplete requests, then lowers the descriptor limit so
// that none is left for a new client; exits 0 when the new client got in by taking the oldest
// held connection's place, another code when not.
[[noreturn]] void serveWithNoDescriptorLeft() {
    Targets targets;
    HTTPServerOptions options;
    options.limits = patientLimits();
    WelmoraHTTPServer server;
    server.start(targets.handler(), "127.0.0.1", 0, options);
    const int port = *server.port();
    std::vector<int> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(connectTo("127.0.0.1", port));
        sendAll(held.back(), "GET /held HTTP/1.1\r\n");
        if (!eventually([&] { return server.connectionCount() == held.size(); })) ::_exit(3);
    }
    // The new client's socket is made first; then every free descriptor below the highest is
    // taken and the limit set just above it, so the server has none left to accept with.
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int highest = 0;
    for (int fd = 0; fd < 4096; ++fd) highest = ::fcntl(fd, F_GETFD) != -1 ? fd : highest;
    while (true) {
        const int filler = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (filler < 0) ::_exit(4);
        if (filler > highest) {
            ::close(filler);
            break;
        }
    }
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(highest + 1);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(5);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(6);
    sendAll(client, "GET /new HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    if (firstAnswer(readToClose(client)).body != "GET /new 0") ::_exit(7);
    // The oldest held connection made room; the others are still open.
    if (!readToClose(held[0]).empty()) ::_exit(8);
    pollfd others[2] = {{held[1], POLLIN, 0}, {held[2], POLLIN, 0}};
    if (::poll(others, 2, 0) != 0) ::_exit(9);
    ::_exit(0);
}

TEST(HTTPServerLimits, WhenDescriptorsRunOutTheOldestIncompleteConnectionMakesRoom) {
    // Run in a child process of its own, since it lowers the process's descriptor limit.
    EXPECT_EXIT(serveWithNoDescriptorLeft(), ::testing::ExitedWithCode(0), "");
}

TEST(HTTPServerLimits, RequestsUnderWayHoldNoMoreThanTheCapAndGiveItBack) {
    Targets targets;
    HTTPServerOptions options;
    options.limits = patientLimits();
    options.limits.mostHeldBytes = 256 * 1024;
    WelmoraHTTPServer server;
    server.start(targets.handler(), "127.0.0.1", 0, options);
    const int port = *server.port();

    // One stalled body of 200,000 bytes fits; a second does not and is refused 503 at once.
    const std::string head = "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n";
    const int first = connectTo("127.0.0.1", port);
    sendAll(first, head + std::string(1000, 'x'));
    ASSERT_TRUE(eventually([&] { return server.heldBytes() >= 200000; }));
    const auto refused = firstAnswer(answerWhileSending(port, head));
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.header("connection"), "close");
    // Small requests go on being served beside it.
    EXPECT_EQ(firstAnswer(roundTrip(port, "GET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")).status, 200);

    // Once the stalled client goes, what it held is given back and a large body fits again.
    ::close(first);
    ASSERT_TRUE(eventually([&] { return server.heldBytes() == 0; }));
    const auto served = firstAnswer(roundTrip(port, head + std::string(200000, 'y')));
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, "POST /big 200000");
    EXPECT_TRUE(eventually([&] { return server.heldBytes() == 0; }));
}

TEST(HTTPServerLimits, AHeadIsJudgedBeforeItsBodyIsReadOrContinueSent) {
    // The admission refuses "/refused" with 401 and lets "/small" take 10 bytes at most.
    Targets targets;
    HTTPServerOptions options;
    options.limits = patientLimits();
    std::atomic<int> judged{0};
    options.admit = [&](const HTTPRequest& head, std::size_t& limit) -> std::optional<HTTPResponse> {
        ++judged;
        EXPECT_TRUE(head.body.empty());
        if (head.target == "/refused") return HTTPResponse{401, "application/json", R"({"error":"key"})", {}};
        if (head.target == "/small") limit = 10;
        return std::nullopt;
    };
    WelmoraHTTPServer server;
    server.start(targets.handler(), "127.0.0.1", 0, options);
    const int port = *server.port();

    struct Case {
        const char* name;
        std::string head;
        int status;
        std::string body;
    };
    const std::string expect = "Expect: 100-continue\r\n";
    const Case cases[] = {
        {"refused, with a length", "POST /refused HTTP/1.1\r\nHost: x\r\nContent-Length: 4000000\r\n\r\n", 401, R"({"error":"key"})"},
        {"refused, asking to continue", "POST /refused HTTP/1.1\r\nHost: x\r\n" + expect + "Content-Length: 4000000\r\n\r\n", 401,
         R"({"error":"key"})"},
        {"refused, chunked", "POST /refused HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", 401, R"({"error":"key"})"},
        {"over the route's limit", "PUT /small HTTP/1.1\r\nHost: x\r\n" + expect + "Content-Length: 11\r\n\r\n", 413, ""},
        {"chunks over the route's limit", "PUT /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nb\r\n", 413, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first thing that comes back is the refusal: no 100 Continue before it.
        const std::string raw = answerWhileSending(port, c.head);
        const auto answer = firstAnswer(raw);
        EXPECT_EQ(answer.status, c.status) << raw;
        EXPECT_EQ(answer.body, c.body);
        EXPECT_EQ(answer.header("connection"), "close");
    }
    EXPECT_TRUE(targets.seen.empty());

    // An admitted body asking to continue is told to, and served.
    const int fd = connectTo("127.0.0.1", port);
    sendAll(fd, "PUT /small HTTP/1.1\r\nHost: x\r\n" + expect + "Content-Length: 10\r\nConnection: close\r\n\r\n");
    std::string interim;
    while (interim.find("\r\n\r\n") == std::string::npos) {
        char byte = 0;
        if (::recv(fd, &byte, 1, 0) != 1) break;
        interim += byte;
    }
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    sendAll(fd, "0123456789");
    EXPECT_EQ(firstAnswer(readToClose(fd)).body, "PUT /small 10");
    ::close(fd);
    // A request without a body is not shown to the admission.
    const int before = judged;
    EXPECT_EQ(firstAnswer(roundTrip(port, "GET /refused HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")).status, 200);
    EXPECT_EQ(judged, before);
}

TEST(HTTPServerLimits, FramingTwoReadersCouldReadApartIsRefusedAtOnce) {
    // Each stream frames as one request to a strict reader; a lax one would find a second
    // request inside. The first answer is a 400 that closes the connection, the hidden request
    // never reaches the handler, and the answer comes at once, not after a time-out.
    Targets targets;
    HTTPServerOptions options;
    options.limits = patientLimits();
    WelmoraHTTPServer server;
    server.start(targets.handler(), "127.0.0.1", 0, options);
    const int port = *server.port();

    const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string chunked = "POST /front HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string cases[] = {
        chunked + "2;\nxx\r\n28\r\n" + smuggled,
        chunked + " 2\r\nxx\r\n0\r\n\r\n" + smuggled,
        chunked + "0\r\nnot a field\r\n\r\n" + smuggled,
        chunked + "0\r\nT: 1\n\r\n" + smuggled,
        "POST /front HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n" + smuggled,
        "GET /front HTTP/1.1\nHost: x\n\n" + smuggled,
        "GET /front HTTP/1.1\r\nHost: x\r\n\n" + smuggled,
    };
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(bytes);
        const std::string raw = welmora::testing::exchange(port, bytes);
        const auto answer = firstAnswer(raw);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.header("connection"), "close");
        EXPECT_EQ(raw.find("HTTP/1.1", 1), std::string::npos) << raw;
    }
    EXPECT_FALSE(targets.saw("/smuggled"));
    EXPECT_FALSE(targets.saw("/front"));
}

TEST(HTTPServerLimits, HostMustNameOneHostAndAnAbsoluteTargetIsServed) {
    Targets targets;
    HTTPServerOptions options;
    options.limits = patientLimits();
    WelmoraHTTPServer server;
    server.start(targets.handler(), "127.0.0.1", 0, options);
    const int port = *server.port();
    struct Case {
        const char* name;
        std::string request;
        int status;
        std::string body;
    };
    const std::string close = "Connection: close\r\n\r\n";
    const Case cases[] = {
        {"HTTP/1.1 without Host", "GET /a HTTP/1.1\r\n" + close, 400, ""},
        {"two Host fields", "GET /a HTTP/1.1\r\nHost: a\r\nHost: a\r\n" + close, 400, ""},
        {"an invalid Host", "GET /a HTTP/1.1\r\nHost: a/b\r\n" + close, 400, ""},
        {"a Host with a port", "GET /a HTTP/1.1\r\nHost: 127.0.0.1:1\r\n" + close, 200, "GET /a 0"},
        {"HTTP/1.0 without Host", "GET /a HTTP/1.0\r\n\r\n", 200, "GET /a 0"},
        {"an absolute target", "GET http://127.0.0.1:1/a/b?c=d HTTP/1.1\r\nHost: 127.0.0.1:1\r\n" + close, 200, "GET /a/b?c=d 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = firstAnswer(roundTrip(port, c.request));
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.body);
    }
}
