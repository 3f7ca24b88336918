// The local server against clients that do not play fair, over real sockets: requests that
// trickle, connections that pile up, bodies that would fill memory, framing that two readers
// could read differently, and heads that are refused before their bodies are read.
#include "server/http_connection.hpp"
#include "server/http_server.hpp"

#include "kit/support/file_descriptor.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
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
    limits.bodyWindow = std::chrono::minutes(5);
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

// Reads one whole answer from a connection that stays open (at most a minute); "" when the
// server closed it first.
std::string readKeptAnswer(int fd) {
    std::string raw;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!welmora::testing::responseLength(raw) && std::chrono::steady_clock::now() < giveUp) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 250) <= 0) continue;
        char bytes[65536];
        const ssize_t got = ::recv(fd, bytes, sizeof bytes, 0);
        if (got <= 0) return welmora::testing::responseLength(raw) ? raw : std::string();
        raw.append(bytes, static_cast<std::size_t>(got));
    }
    return raw;
}

// Whether the server has closed `fd` (its end of stream is there to read, now or within `wait`).
bool endedByServer(int fd, std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    pollfd ready{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return false;
    char byte = 0;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// The message of the API's JSON error in an answer's body ("" when it has none).
std::string errorMessage(const welmora::testing::Answer& answer) {
    const std::string marker = "{\"error\":{\"message\":\"";
    if (!answer.body.starts_with(marker) || !answer.body.ends_with("\"}}")) return "";
    return answer.body.substr(marker.size(), answer.body.size() - marker.size() - 3);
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
        std::string message;  // the reason the 408 gives
    };
    const Case cases[] = {
        {"a head that never ends", [](HTTPServerLimits& l) { l.headTimeout = std::chrono::seconds(1); },
         "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ", "The request head did not come whole within 1 second"},
        {"blank lines that never become a request", [](HTTPServerLimits& l) { l.headTimeout = std::chrono::seconds(1); }, "\r\n",
         "The request head did not come whole within 1 second"},
        {"a body below the least rate",
         [](HTTPServerLimits& l) {
             l.bodyWindow = std::chrono::milliseconds(500);
             l.minBodyRate = 1024 * 1024;
         },
         "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n",
         "The request body came slower than 1024 KiB a second over 500 milliseconds"},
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
        EXPECT_EQ(errorMessage(firstAnswer(raw)), c.message);
        EXPECT_TRUE(targets.seen.empty());
    }
}

TEST(HTTPServerLimits, ABodyKeepsItsLeastRateOverAWindowNotFromItsStart) {
    // At least 1,000 bytes a second over any 4 seconds. A body that pauses within the window
    // or goes on steadily is served; bytes sent ahead buy no more than a window, so a body that
    // sends 20,000 bytes at once and then trickles is ended a window later, not 20 s later. The
    // window leaves a busy machine seconds of slack around the pause and the steady pace.
    Targets targets;
    HTTPServerOptions options;
    options.limits = patientLimits();
    options.limits.bodyWindow = std::chrono::seconds(4);
    options.limits.minBodyRate = 1000;
    WelmoraHTTPServer server;
    server.start(targets.handler(), "127.0.0.1", 0, options);
    const int port = *server.port();

    const int paused = connectTo("127.0.0.1", port);
    sendAll(paused, "POST /paused HTTP/1.1\r\nHost: x\r\nContent-Length: 3000\r\n\r\n" + std::string(1500, 'p'));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    sendAll(paused, std::string(1500, 'p'));
    EXPECT_EQ(firstAnswer(readKeptAnswer(paused)).body, "POST /paused 3000");
    ::close(paused);

    const int steady = connectTo("127.0.0.1", port);
    sendAll(steady, "POST /steady HTTP/1.1\r\nHost: x\r\nContent-Length: 12000\r\n\r\n");
    for (int i = 0; i < 12; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        sendAll(steady, std::string(1000, 's'));  // 4,000 bytes a second for 3 seconds
    }
    EXPECT_EQ(firstAnswer(readKeptAnswer(steady)).body, "POST /steady 12000");
    ::close(steady);

    const auto start = std::chrono::steady_clock::now();
    const auto raw = answerWhileSending(port, "POST /ahead HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(20000, 'a'),
                                        std::chrono::seconds(25));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(firstAnswer(raw).status, 408);
    EXPECT_EQ(errorMessage(firstAnswer(raw)), "The request body came slower than 1000 bytes a second over 4 seconds");
    EXPECT_LT(took, std::chrono::seconds(12));
    EXPECT_FALSE(targets.saw("/ahead"));
}

TEST(HTTPServerLimits, WhenTheConnectionsRunOutTheLeastUsefulOneMakesRoom) {
    // Four places. Each case fills them, then a new client comes: the connection that must make
    // room is ended and the new client is served; the others stay open. Lingering connections
    // (their last answer given) go first, then the one idle longest, then among requests under
    // way the one nearest its deadline; an upload that keeps its pace outlives them all.
    struct Held {
        std::string bytes;  // sent on connecting
        bool answered;      // an answer comes back on it before the next one connects
    };
    const std::string idle = "GET /idle HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string refused = "GET /refused HTTP/1.1\r\n\r\n";  // no Host: 400, then it lingers
    const std::string slowHead = "GET /slow HTTP/1.1\r\n";
    const std::string upload = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n0123456789";
    struct Case {
        const char* name;
        std::vector<Held> held;
        std::size_t ended;  // which of them makes room
    };
    const Case cases[] = {
        {"a lingering one before idle ones", {{idle, true}, {idle, true}, {refused, true}, {idle, true}}, 2},
        {"the one idle longest before any request under way", {{upload, false}, {slowHead, false}, {idle, true}, {idle, true}}, 2},
        {"a head near its deadline before uploads with time to spare, however new it is",
         {{upload, false}, {upload, false}, {upload, false}, {slowHead, false}}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Targets targets;
        HTTPServerOptions options;
        options.limits = patientLimits();
        options.limits.headTimeout = std::chrono::seconds(30);  // a head's deadline comes before a body's
        options.limits.mostConnections = 4;
        WelmoraHTTPServer server;
        server.start(targets.handler(), "127.0.0.1", 0, options);
        const int port = *server.port();
        std::vector<int> held;
        for (const Held& h : c.held) {
            held.push_back(connectTo("127.0.0.1", port));
            sendAll(held.back(), h.bytes);
            if (h.answered) {
                ASSERT_NE(readKeptAnswer(held.back()), "");
            }
            ASSERT_TRUE(eventually([&] { return server.connectionCount() == held.size(); }));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a clear order of arrival
        }
        const auto served = firstAnswer(roundTrip(port, "GET /new HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
        EXPECT_EQ(served.body, "GET /new 0");
        EXPECT_TRUE(endedByServer(held[c.ended], std::chrono::seconds(10)));
        for (std::size_t i = 0; i < held.size(); ++i) {
            if (i != c.ended) {
                EXPECT_FALSE(endedByServer(held[i])) << i;
            }
        }
        // An upload that was left alone goes on to its answer.
        for (std::size_t i = 0; i < held.size(); ++i) {
            if (i == c.ended || c.held[i].bytes != upload) continue;
            sendAll(held[i], "abcdefghij");
            EXPECT_EQ(firstAnswer(readKeptAnswer(held[i])).body, "POST /upload 20") << i;
        }
        for (int fd : held) ::close(fd);
    }
}

TEST(HTTPServerLimits, AClientThatCannotBeTakenInIsToldSo) {
    // Both places are taken by requests whose handlers are still running: nothing can be ended,
    // and the new client gets a 503 that says why instead of a connection closed in silence.
    std::mutex gate;
    std::unique_lock closed(gate);
    std::atomic<int> waiting{0};
    welmora::HTTPHandler handler = [&](const HTTPRequest&) {
        ++waiting;
        std::lock_guard pass(gate);
        return HTTPResponse{200, "text/plain", "done", {}};
    };
    HTTPServerOptions options;
    options.limits = patientLimits();
    options.limits.mostConnections = 2;
    WelmoraHTTPServer server;
    server.start(handler, "127.0.0.1", 0, options);
    const int port = *server.port();
    std::vector<int> busy;
    for (int i = 0; i < 2; ++i) {
        busy.push_back(connectTo("127.0.0.1", port));
        sendAll(busy.back(), "GET /busy HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    ASSERT_TRUE(eventually([&] { return waiting == 2; }));
    const auto refused = firstAnswer(roundTrip(port, "GET /new HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.header("connection"), "close");
    EXPECT_EQ(refused.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(errorMessage(refused), "The server has too many connections open; try again shortly");
    closed.unlock();
    for (int fd : busy) {
        EXPECT_EQ(firstAnswer(readKeptAnswer(fd)).body, "done");
        ::close(fd);
    }
}

// Takes every descriptor this process has free, by putting its soft limit just above the highest
// one in use, so that the server has none left to accept a new client with.
void takeEveryFreeDescriptor() {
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
}

// A socket made now and connected later, when no descriptor would be left to make it.
struct LaterClient {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool connect(int port) const {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
};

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
        // Each held request is read before the next connects (its head is long enough to count
        // among the bytes held), so that the oldest is the first held, and none is still
        // waiting to be read, as an idle connection would, when room is made.
        const std::size_t before = server.heldBytes();
        held.push_back(connectTo("127.0.0.1", port));
        const std::string padding = "X-Padding: " + std::string(7000, 'p') + "\r\n";
        sendAll(held.back(), "GET /held HTTP/1.1\r\n" + padding + padding + padding);
        if (!eventually([&] { return server.connectionCount() == held.size() && server.heldBytes() > before; })) ::_exit(3);
    }
    // The new client's socket is made first; then every free descriptor below the highest is
    // taken and the limit set just above it, so the server has none left to accept with.
    const LaterClient client;
    takeEveryFreeDescriptor();
    if (!client.connect(port)) ::_exit(6);
    sendAll(client.fd, "GET /new HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    if (firstAnswer(readToClose(client.fd)).body != "GET /new 0") ::_exit(7);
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

// Holds three connections whose next request is on its way (one just accepted, one kept alive
// after an answer, one with half a head read), then takes every descriptor away, so that a new
// client waits to be accepted. Exits 0 when none of the three was ended to let it in (each then
// sends the rest of its request and is answered, and closes) and the new client is served once
// a descriptor is free again; another code when not.
[[noreturn]] void serveRequestsOnTheirWayWithNoDescriptorLeft() {
    Targets targets;
    HTTPServerOptions options;
    options.limits = patientLimits();
    options.limits.idleGrace = std::chrono::minutes(5);
    WelmoraHTTPServer server;
    server.start(targets.handler(), "127.0.0.1", 0, options);
    const int port = *server.port();
    const int fresh = connectTo("127.0.0.1", port);
    if (!eventually([&] { return server.connectionCount() == 1; })) ::_exit(2);
    const int kept = connectTo("127.0.0.1", port);
    sendAll(kept, "GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
    if (firstAnswer(readKeptAnswer(kept)).body != "GET /first 0") ::_exit(2);
    const std::size_t before = server.heldBytes();
    const int partial = connectTo("127.0.0.1", port);
    const std::string padding = "X-Padding: " + std::string(7000, 'p') + "\r\n";
    sendAll(partial, "GET /partial HTTP/1.1\r\n" + padding + padding + padding);
    if (!eventually([&] { return server.connectionCount() == 3 && server.heldBytes() > before; })) ::_exit(3);

    const LaterClient client;
    takeEveryFreeDescriptor();
    if (!client.connect(port)) ::_exit(6);
    sendAll(client.fd, "GET /new HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // The server sees the new client at once and finds no descriptor for it; none of the three
    // may be ended for it.
    for (const int held : {fresh, kept, partial}) {
        if (endedByServer(held, std::chrono::milliseconds(held == fresh ? 1000 : 0))) ::_exit(10);
    }
    sendAll(fresh, "GET /fresh HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    sendAll(kept, "GET /second HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    sendAll(partial, "Host: x\r\nConnection: close\r\n\r\n");
    if (firstAnswer(readToClose(fresh)).body != "GET /fresh 0") ::_exit(11);
    if (firstAnswer(readToClose(kept)).body != "GET /second 0") ::_exit(12);
    if (firstAnswer(readToClose(partial)).body != "GET /partial 0") ::_exit(13);
    ::close(fresh);
    ::close(kept);
    ::close(partial);
    if (firstAnswer(readToClose(client.fd)).body != "GET /new 0") ::_exit(14);
    ::_exit(0);
}

// Holds a connection that was accepted and sends nothing, then takes every descriptor away; exits
// 0 when, once its grace has passed, it is ended to let a new client in, which is served.
[[noreturn]] void serveASilentConnectionPastItsGraceWithNoDescriptorLeft() {
    Targets targets;
    HTTPServerOptions options;
    options.limits = patientLimits();
    options.limits.idleGrace = std::chrono::milliseconds(300);
    WelmoraHTTPServer server;
    server.start(targets.handler(), "127.0.0.1", 0, options);
    const int port = *server.port();
    const int silent = connectTo("127.0.0.1", port);
    if (!eventually([&] { return server.connectionCount() == 1; })) ::_exit(2);
    const LaterClient client;
    takeEveryFreeDescriptor();
    if (!client.connect(port)) ::_exit(6);
    sendAll(client.fd, "GET /new HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    if (firstAnswer(readToClose(client.fd)).body != "GET /new 0") ::_exit(7);
    if (!readToClose(silent).empty()) ::_exit(8);
    ::_exit(0);
}

TEST(HTTPServerLimits, WhenDescriptorsRunOutNoConnectionWhoseRequestMayBeOnItsWayIsEnded) {
    // Each runs in a child process of its own, since it lowers the process's descriptor limit.
    EXPECT_EXIT(serveRequestsOnTheirWayWithNoDescriptorLeft(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(serveASilentConnectionPastItsGraceWithNoDescriptorLeft(), ::testing::ExitedWithCode(0), "");
}

// Reads from `fd`, `piece` bytes every `pause`, until the server ends the connection, `stopAfter`
// bytes have come, or a minute has passed; what came.
std::string readSteadily(int fd, std::size_t piece, std::chrono::milliseconds pause, std::size_t stopAfter = SIZE_MAX) {
    std::string received;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    std::vector<char> bytes(piece);
    while (received.size() < stopAfter && std::chrono::steady_clock::now() < giveUp) {
        const ssize_t got = ::recv(fd, bytes.data(), std::min(piece, stopAfter - received.size()), 0);
        if (got <= 0) break;
        received.append(bytes.data(), static_cast<std::size_t>(got));
        if (welmora::testing::responseLength(received) == received.size()) break;
        std::this_thread::sleep_for(pause);
    }
    return received;
}

TEST(HTTPServerLimits, AReaderThatKeepsTakingBytesGetsTheWholeAnswerAndOneThatStopsIsEnded) {
    // An answer of 4 MB to clients with 4 KB receive buffers, with a second allowed between
    // bytes taken. The kernel took megabytes of the answer at once and woke the writer only once
    // a third of them had drained, which took these readers longer than the second: the answer
    // was cut though they never stopped taking bytes. A steady reader now gets it whole; one that
    // takes 64 KB and then nothing is ended, and what it got is short of the length announced.
    const std::string big(4u << 20, 'b');
    HTTPServerOptions options;
    options.limits = patientLimits();
    options.limits.readTimeout = std::chrono::seconds(1);
    WelmoraHTTPServer server;
    server.start([&](const HTTPRequest&) { return HTTPResponse{200, "text/plain", big, {}}; }, "127.0.0.1", 0, options);
    const int port = *server.port();
    const auto reader = [&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        sendAll(fd, "GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        return fd;
    };

    // 4 KB every 8 ms: about 500 KB a second.
    const int steady = reader();
    const std::string whole = readSteadily(steady, 4096, std::chrono::milliseconds(8));
    ::close(steady);
    const auto answer = firstAnswer(whole);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body.size(), big.size()) << "cut short after " << whole.size() << " bytes";

    const int stopping = reader();
    const std::string taken = readSteadily(stopping, 4096, std::chrono::milliseconds(1), 64 * 1024);
    ASSERT_EQ(taken.size(), 64u * 1024);
    // Ended while the client still holds unread bytes of it.
    EXPECT_TRUE(eventually([&] { return server.connectionCount() == 0; }));
    const std::string cut = taken + readToClose(stopping);
    ::close(stopping);
    const std::size_t headEnd = cut.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    EXPECT_NE(cut.find("Content-Length: " + std::to_string(big.size()) + "\r\n"), std::string::npos);
    EXPECT_LT(cut.size() - headEnd - 4, big.size());
    EXPECT_FALSE(welmora::testing::responseLength(cut).has_value());
}

TEST(HTTPConnection, AnAnswerTheClientTookBytesOfSinceItsWriteWaitedIsNotEndedAtItsDeadline) {
    // Over TCP on loopback, a connection whose answer had to wait for room: the client takes
    // some of it (too little for the kernel to wake the writer) and the deadline comes; then the
    // client takes nothing more and the deadline comes again.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    welmora::FileDescriptor client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int small = 4096;
    ::setsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    welmora::FileDescriptor served(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    ::close(listener);
    ASSERT_TRUE(served);
    int yes = 1;
    ::setsockopt(served.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);

    const std::string big(8u << 20, 'b');
    const welmora::HTTPHandler handler = [&](const HTTPRequest&) { return HTTPResponse{200, "text/plain", big, {}}; };
    welmora::HTTPConnectionSettings settings;
    settings.maxBodyBytes = 1024;
    welmora::HTTPConnection connection(std::move(served), handler, settings);
    sendAll(client.get(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(connection.resume(), welmora::HTTPConnection::Wait::write);

    std::string taken(64 * 1024, '\0');
    std::size_t got = 0;
    while (got < taken.size()) {
        const ssize_t n = ::recv(client.get(), taken.data() + got, taken.size() - got, 0);
        ASSERT_GT(n, 0);
        got += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(connection.expire(), welmora::HTTPConnection::Wait::write);
    EXPECT_EQ(connection.expire(), welmora::HTTPConnection::Wait::close);
}

TEST(HTTPServerLimits, RequestsHoldNoMoreThanTheCapCountingWhatTheyReceivedAndGiveItBack) {
    Targets targets;
    HTTPServerOptions options;
    options.limits = patientLimits();
    options.limits.mostHeldBytes = 1u << 20;
    WelmoraHTTPServer server;
    server.start(targets.handler(), "127.0.0.1", 0, options);
    const int port = *server.port();

    // A stalled body counts what it was sent: 500,000 of its 600,000 bytes (its storage grows
    // with them, never to more than twice as much).
    const std::string head = "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 600000\r\n\r\n";
    const int first = connectTo("127.0.0.1", port);
    sendAll(first, head + std::string(500000, 'x'));
    ASSERT_TRUE(eventually([&] { return server.heldBytes() >= 500000; }));
    EXPECT_LE(server.heldBytes(), 2u * 500000 + 128 * 1024);
    // A second body is refused 503 once what it was sent no longer fits, with the reason.
    const auto refused = firstAnswer(answerWhileSending(port, head + std::string(450000, 'y')));
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.header("connection"), "close");
    EXPECT_EQ(errorMessage(refused), "The server holds too much for requests under way; try again shortly");
    // Small requests go on being served beside it.
    EXPECT_EQ(firstAnswer(roundTrip(port, "GET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")).status, 200);

    // Once the stalled client goes, what it held is given back and a large body fits again.
    ::close(first);
    ASSERT_TRUE(eventually([&] { return server.heldBytes() == 0; }));
    const auto served = firstAnswer(roundTrip(port, head + std::string(600000, 'z')));
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, "POST /big 600000");
    EXPECT_TRUE(eventually([&] { return server.heldBytes() == 0; }));
}

TEST(HTTPServerLimits, LengthsAnnouncedCostNothingUntilTheirBytesCome) {
    // Heads announcing 1 MiB each, with nothing after them, hold their heads only: a real body
    // of 2 MiB is still taken beside them, where the lengths they announce would fill the cap.
    Targets targets;
    HTTPServerOptions options;
    options.limits = patientLimits();
    options.limits.mostHeldBytes = 8u << 20;
    WelmoraHTTPServer server;
    server.start(targets.handler(), "127.0.0.1", 0, options);
    const int port = *server.port();
    std::vector<int> announcers;
    for (int i = 0; i < 16; ++i) {
        announcers.push_back(connectTo("127.0.0.1", port));
        sendAll(announcers.back(), "POST /announced HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n");
    }
    ASSERT_TRUE(eventually([&] { return server.connectionCount() == announcers.size(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(server.heldBytes(), 0u);
    const std::string body(2u << 20, 'b');
    const auto written = firstAnswer(roundTrip(port, "PUT /note HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                                                         std::to_string(body.size()) + "\r\n\r\n" + body));
    EXPECT_EQ(written.status, 200);
    EXPECT_EQ(written.body, "PUT /note " + std::to_string(body.size()));
    for (int fd : announcers) EXPECT_FALSE(endedByServer(fd));
    for (int fd : announcers) ::close(fd);
}

TEST(HTTPServerLimits, AHeadIsCappedAndCountedForAsLongAsItsRequestLives) {
    Targets targets;
    HTTPServerOptions options;
    options.limits = patientLimits();
    WelmoraHTTPServer server;
    server.start(targets.handler(), "127.0.0.1", 0, options);
    const int port = *server.port();

    // What real clients send fits; a field or a head beyond it is refused 431 as it arrives.
    const auto field = [](int i, std::size_t size) { return "X-F" + std::to_string(i) + ": " + std::string(size, 'v') + "\r\n"; };
    std::string fits = "GET /fits HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 4; ++i) fits += field(i, 7000);
    EXPECT_EQ(firstAnswer(roundTrip(port, fits + "Connection: close\r\n\r\n")).body, "GET /fits 0");
    std::string longField = "GET /long HTTP/1.1\r\nHost: x\r\n" + field(0, 9 * 1024) + "\r\n";
    EXPECT_EQ(firstAnswer(answerWhileSending(port, longField)).status, 431);
    std::string bigHead = "GET /big HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 5; ++i) bigHead += field(i, 7000);
    EXPECT_EQ(firstAnswer(answerWhileSending(port, bigHead + "\r\n")).status, 431);
    EXPECT_FALSE(targets.saw("/long"));
    EXPECT_FALSE(targets.saw("/big"));

    // A whole head of 28 KB whose body trickles holds its fields until the request is done:
    // they are counted all that time, and given back when it ends.
    std::string held = "POST /held HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n";
    for (int i = 0; i < 4; ++i) held += field(i, 7000);
    const int fd = connectTo("127.0.0.1", port);
    sendAll(fd, held + "\r\nabc");
    ASSERT_TRUE(eventually([&] { return server.heldBytes() >= 28000; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_GE(server.heldBytes(), 28000u);
    ::close(fd);
    EXPECT_TRUE(eventually([&] { return server.heldBytes() == 0; }));
}

TEST(HTTPServerLimits, AnswersWaitingToBeSentCountAgainstTheCap) {
    // Answers of 24 MiB to a client that reads nothing stay in the server until taken (beyond
    // what the kernel's buffers take): the first is held, a second beside it would pass the cap
    // of 40 MiB and is refused 503, and once the first is read another fits again. So for an
    // answer the handler made for this request alone, whether its own body or a shared one that
    // nothing else holds; one a cache keeps is held once, there, and not counted per reader.
    const std::string big(24u << 20, 'a');
    const auto kept = std::make_shared<const std::string>(big);
    struct Case {
        const char* name;
        welmora::HTTPHandler handler;
        bool counted;
    };
    const Case cases[] = {
        {"its own body", [&](const HTTPRequest&) { return HTTPResponse{200, "text/plain", big, {}}; }, true},
        {"a shared body made for it", [&](const HTTPRequest&) {
             HTTPResponse response{200, "text/plain", "", {}};
             response.sharedBody = std::make_shared<const std::string>(big);
             return response;
         }, true},
        {"a shared body a cache keeps", [&](const HTTPRequest&) {
             HTTPResponse response{200, "text/plain", "", {}};
             response.sharedBody = kept;
             return response;
         }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HTTPServerOptions options;
        options.limits = patientLimits();
        options.limits.mostHeldBytes = 40u << 20;
        WelmoraHTTPServer server;
        server.start(c.handler, "127.0.0.1", 0, options);
        const int port = *server.port();
        const int slow = connectTo("127.0.0.1", port);
        sendAll(slow, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
        if (c.counted) {
            ASSERT_TRUE(eventually([&] { return server.heldBytes() >= big.size(); }));
            const auto refused = firstAnswer(roundTrip(port, "GET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
            EXPECT_EQ(refused.status, 503);
            EXPECT_EQ(errorMessage(refused), "The server holds too much for answers waiting to be sent; try again shortly");
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_LT(server.heldBytes(), big.size());
            EXPECT_EQ(firstAnswer(roundTrip(port, "GET /b HTTP/1.1\r\nHost: x\r\n\r\n")).body.size(), big.size());
        }
        EXPECT_EQ(firstAnswer(readKeptAnswer(slow)).body.size(), big.size());
        ASSERT_TRUE(eventually([&] { return server.heldBytes() == 0; }));
        EXPECT_EQ(firstAnswer(roundTrip(port, "GET /c HTTP/1.1\r\nHost: x\r\n\r\n")).body.size(), big.size());
        ::close(slow);
    }
}

TEST(HTTPServerLimits, RequestsWaitingTheirTurnCountAgainstTheCap) {
    // A change left to wait its turn (HTTPResponse::deferred) keeps what its request carried
    // until it is made, and that counts against what connections may hold together, however long
    // the queue. With room for two bodies of 400 KiB, a third change beside the two waiting is
    // refused 503 with the reason; once the queue moves, the two are made and what they held is
    // given back.
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool released = false;
    HTTPServerOptions options;
    options.limits = patientLimits();
    options.limits.mostHeldBytes = 1024 * 1024;
    WelmoraHTTPServer server;
    server.start(
        [&](const HTTPRequest& request) {
            return HTTPResponse::inTurn([&, size = request.body.size()] {
                std::unique_lock lock(mutex);
                if (!holding) {
                    holding = true;
                    changed.notify_all();
                    changed.wait(lock, [&] { return released; });
                }
                return HTTPResponse{200, "text/plain", std::to_string(size), {}};
            });
        },
        "127.0.0.1", 0, options);
    const auto release = [&] {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    };
    // Released before the server stops, whatever becomes of the test.
    const std::unique_ptr<void, std::function<void(void*)>> releaseAtEnd(&released, [&](void*) { release(); });
    const int port = *server.port();
    const std::string body(400 * 1024, 'b');
    const std::string change = "PUT /change HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::vector<int> waiting;
    for (std::size_t i = 0; i < 2; ++i) {
        waiting.push_back(connectTo("127.0.0.1", port));
        sendAll(waiting.back(), change);
        ASSERT_TRUE(eventually([&] { return server.deferredCount() == i + 1; }));
    }
    EXPECT_GE(server.heldBytes(), 2 * body.size());
    const auto refused = firstAnswer(roundTrip(port, change));
    EXPECT_EQ(refused.status, 503);
    EXPECT_TRUE(errorMessage(refused).starts_with("The server holds too much for requests")) << errorMessage(refused);
    release();
    for (const int fd : waiting) {
        EXPECT_EQ(firstAnswer(readKeptAnswer(fd)).body, std::to_string(body.size()));
        ::close(fd);
    }
    EXPECT_TRUE(eventually([&] { return server.heldBytes() == 0; }));
}

TEST(HTTPServerLimits, AFileBodyWaitingToBeSentCountsThePieceReadOfItOnly) {
    // A file of 24 MiB to a client that reads nothing: the connection holds the piece it read of
    // the file (64 KiB at most), counted while the answer waits, never the file, so a cap of
    // 1 MiB takes it and other clients beside it; once the answer is out nothing is held.
    welmora::testing::TempDir dir;
    const std::string content(24u << 20, 'f');
    dir.write("big.bin", content);
    const std::string path = (dir / "big.bin").string();
    HTTPServerOptions options;
    options.limits = patientLimits();
    options.limits.mostHeldBytes = 1u << 20;
    WelmoraHTTPServer server;
    server.start(
        [&](const HTTPRequest&) {
            HTTPResponse response{200, "application/octet-stream", "", {}};
            auto file = std::make_shared<const welmora::FileDescriptor>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            response.fileBody = welmora::HTTPFileBody{std::move(file), 0, content.size()};
            return response;
        },
        "127.0.0.1", 0, options);
    const int port = *server.port();
    const int slow = connectTo("127.0.0.1", port);
    sendAll(slow, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return server.heldBytes() >= 64u * 1024; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_GE(server.heldBytes(), 64u * 1024);
    EXPECT_LT(server.heldBytes(), 128u * 1024);
    EXPECT_EQ(firstAnswer(roundTrip(port, "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")).body, content);
    EXPECT_EQ(firstAnswer(readKeptAnswer(slow)).body, content);
    EXPECT_TRUE(eventually([&] { return server.heldBytes() == 0; }));
    ::close(slow);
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
