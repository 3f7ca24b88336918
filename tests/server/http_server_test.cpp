#include "server/http_server.hpp"

#include "server/http_connection.hpp"

#include "kit/support/file_descriptor.hpp"

#include <httplib.h>

#include "support/local_server.hpp"
#include "support/raw_http.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using welmora::HTTPRequest;
using welmora::HTTPResponse;
using welmora::HTTPServerError;
using welmora::WelmoraHTTPServer;
using welmora::testing::answerWhileSending;
using welmora::testing::connectTo;
using welmora::testing::firstAnswer;
using welmora::testing::roundTrip;

namespace {

constexpr std::size_t fourMiB = 4 * 1024 * 1024;

// Takes the first answer off the front of `raw`, the bytes of several answers on one connection;
// the answer to a HEAD request ends with its head. Absent when no whole answer is left.
std::optional<welmora::testing::Answer> takeAnswer(std::string& raw, bool head) {
    std::optional<std::size_t> length = welmora::testing::responseLength(raw);
    if (head && raw.find("\r\n\r\n") != std::string::npos) length = raw.find("\r\n\r\n") + 4;
    if (!length) return std::nullopt;
    auto answer = firstAnswer(raw.substr(0, *length));
    raw.erase(0, *length);
    return answer;
}

// A handler that echoes what it was given and can be told to fail.
struct Recorder {
    std::mutex mutex;
    std::vector<HTTPRequest> seen;

    welmora::HTTPHandler handler() {
        return [this](const HTTPRequest& request) {
            {
                std::lock_guard lock(mutex);
                seen.push_back(request);
            }
            if (request.target == "/throws") throw std::runtime_error("handler failed");
            if (request.target == "/empty") return HTTPResponse{204, "application/json", "", {}};
            return HTTPResponse{200, "text/plain; charset=utf-8", request.method + " " + std::to_string(request.body.size()), {{"X-Extra", "1"}}};
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return seen.size();
    }
    HTTPRequest last() {
        std::lock_guard lock(mutex);
        return seen.back();
    }
};

std::string chunked(std::size_t size) {
    std::string body;
    std::size_t left = size;
    while (left > 0) {
        std::size_t chunk = std::min<std::size_t>(left, 64 * 1024);
        char head[32];
        std::snprintf(head, sizeof(head), "%zx\r\n", chunk);
        body += head;
        body.append(chunk, 'x');
        body += "\r\n";
        left -= chunk;
    }
    return body + "0\r\n\r\n";
}

}  // namespace

TEST(WelmoraHTTPServer, NewServerIsStopped) {
    WelmoraHTTPServer server;
    EXPECT_FALSE(server.isRunning());
    EXPECT_EQ(server.port(), std::nullopt);
    EXPECT_EQ(server.host(), "127.0.0.1");
    EXPECT_EQ(server.baseURL(), std::nullopt);
    server.stop();
    server.wait();
    EXPECT_FALSE(server.isRunning());
}

TEST(WelmoraHTTPServer, StartsStopsAndRestartsOnTheSamePort) {
    Recorder recorder;
    WelmoraHTTPServer server;
    server.start(recorder.handler(), "127.0.0.1", 0);
    ASSERT_TRUE(server.isRunning());
    int port = server.port().value();
    EXPECT_GT(port, 0);
    EXPECT_EQ(server.baseURL(), "http://127.0.0.1:" + std::to_string(port));

    httplib::Client client("127.0.0.1", port);

    welmora::testing::patient(client);
    auto res = client.Get("/a");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "GET 0");

    server.stop();
    EXPECT_FALSE(server.isRunning());
    EXPECT_EQ(server.port(), std::nullopt);
    EXPECT_EQ(server.baseURL(), std::nullopt);
    EXPECT_EQ(server.host(), "127.0.0.1");
    EXPECT_EQ(connectTo("127.0.0.1", port), -1);

    // The listener is gone once stop() returns, so the same port binds again at once.
    server.start([](const HTTPRequest&) { return HTTPResponse{200, "text/plain", "second", {}}; }, "127.0.0.1", port);
    EXPECT_EQ(server.port(), port);
    res = client.Get("/a");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "second");

    // A start on a running server replaces the run: the new handler answers on the same port.
    server.start([](const HTTPRequest&) { return HTTPResponse{200, "text/plain", "third", {}}; }, "127.0.0.1", port);
    res = client.Get("/a");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "third");
}

TEST(WelmoraHTTPServer, SecondServerOnABoundPortFailsAndStaysStopped) {
    Recorder recorder;
    WelmoraHTTPServer first;
    first.start(recorder.handler(), "127.0.0.1", 0);
    int port = first.port().value();

    WelmoraHTTPServer second;
    second.start(recorder.handler(), "127.0.0.1", 0);  // an earlier run, ended by the failed start
    try {
        second.start(recorder.handler(), "127.0.0.1", port);
        FAIL() << "a second server bound a port in use";
    } catch (const HTTPServerError& e) {
        EXPECT_NE(std::string(e.what()).find("Address already in use"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(second.isRunning());
    EXPECT_EQ(second.port(), std::nullopt);
    EXPECT_EQ(second.baseURL(), std::nullopt);

    // The first server still answers every request on its port.
    httplib::Client client("127.0.0.1", port);
    welmora::testing::patient(client);
    for (int i = 0; i < 4; ++i) {
        auto res = client.Get("/still");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->body, "GET 0");
    }
}

TEST(WelmoraHTTPServer, BindsOnlyTheGivenAddress) {
    Recorder recorder;
    WelmoraHTTPServer server;
    server.start(recorder.handler(), "127.0.0.1", 0);
    int port = server.port().value();
    int fd = connectTo("127.0.0.2", port);
    EXPECT_EQ(fd, -1);
    if (fd >= 0) ::close(fd);
}

TEST(WelmoraHTTPServer, AddressNotOnThisMachineFailsToStart) {
    WelmoraHTTPServer server;
    try {
        server.start([](const HTTPRequest&) { return HTTPResponse{}; }, "192.0.2.1", 0);
        FAIL() << "bound an address this machine does not have";
    } catch (const HTTPServerError& e) {
        EXPECT_NE(std::string(e.what()).find("192.0.2.1"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(server.isRunning());
    EXPECT_EQ(server.host(), "192.0.2.1");
}

TEST(WelmoraHTTPServer, EveryAnswerCarriesServerNameAndLength) {
    Recorder recorder;
    WelmoraHTTPServer server;
    server.start(recorder.handler(), "127.0.0.1", 0);
    int port = server.port().value();

    struct Case {
        const char* name;
        std::string request;
        int status;
        std::string body;
        std::optional<std::string> contentType;
    };
    const std::string close = "Host: x\r\nConnection: close\r\n";
    const Case cases[] = {
        {"handled GET", "GET /a HTTP/1.1\r\n" + close + "\r\n", 200, "GET 0", "text/plain; charset=utf-8"},
        {"POST with body", "POST /a HTTP/1.1\r\n" + close + "Content-Length: 3\r\n\r\nabc", 200, "POST 3", "text/plain; charset=utf-8"},
        {"OPTIONS", "OPTIONS /a HTTP/1.1\r\n" + close + "\r\n", 200, "OPTIONS 0", "text/plain; charset=utf-8"},
        {"empty body has no type", "GET /empty HTTP/1.1\r\n" + close + "\r\n", 204, "", std::nullopt},
        {"handler throws", "GET /throws HTTP/1.1\r\n" + close + "\r\n", 500, "", std::nullopt},
        {"HEAD", "HEAD /a HTTP/1.1\r\n" + close + "\r\n", 404, "", std::nullopt},
        {"body over the limit", "PUT /a HTTP/1.1\r\n" + close + "Content-Length: " + std::to_string(fourMiB + 1) + "\r\n\r\n" + std::string(fourMiB + 1, 'x'), 413, "", std::nullopt},
        {"malformed request line", "BREW /a HTTP/1.1\r\n" + close + "\r\n", 400, "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = firstAnswer(roundTrip(port, c.request));
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.header("server"), "Welmora");
        EXPECT_EQ(answer.headers.count("server"), 1u);
        // No Content-Length on a 204, which has no content (RFC 9110 8.6).
        EXPECT_EQ(answer.header("content-length"), c.status == 204 ? std::nullopt : std::optional(std::to_string(c.body.size())));
        EXPECT_EQ(answer.header("content-type"), c.contentType);
        EXPECT_EQ(answer.body, c.body);
    }
    EXPECT_EQ(firstAnswer(roundTrip(port, "GET /a HTTP/1.1\r\n" + close + "\r\n")).header("x-extra"), "1");
}

// A handler's exception is answered 500 and its message logged with the method and path, never
// the request's headers.
TEST(WelmoraHTTPServer, AnExceptionOfAHandlerIsLoggedBeforeThe500) {
    Recorder recorder;
    WelmoraHTTPServer server;
    server.start(recorder.handler(), "127.0.0.1", 0);
    ::testing::internal::CaptureStderr();
    const auto answer = firstAnswer(roundTrip(server.port().value(),
                                              "GET /throws HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer hidden\r\nConnection: close\r\n\r\n"));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(log, "welmora: the handler of GET /throws failed: handler failed\n");
}

TEST(WelmoraHTTPServer, HeadIsAnsweredWithoutTheHandler) {
    Recorder recorder;
    WelmoraHTTPServer server;
    server.start(recorder.handler(), "127.0.0.1", 0);
    httplib::Client client("127.0.0.1", server.port().value());
    welmora::testing::patient(client);

    auto head = client.Head("/note");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 404);
    EXPECT_EQ(recorder.count(), 0u);

    auto get = client.Get("/note");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 200);
    EXPECT_EQ(recorder.count(), 1u);
}

TEST(WelmoraHTTPServer, HandlerGetsTheRawTargetHeadersAndBody) {
    Recorder recorder;
    WelmoraHTTPServer server;
    server.start(recorder.handler(), "127.0.0.1", 0);
    int port = server.port().value();

    const char* targets[] = {
        "/api/v1/notes/My%20Note.md",
        "/api/v1/notes/dir%2Fa.md?x=%41&y=a+b",
        "/n/%zz",
        "/n/line%0Abreak",
        "/n/caf%C3%A9//x/",
    };
    for (const char* target : targets) {
        SCOPED_TRACE(target);
        auto answer = firstAnswer(roundTrip(port, std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(recorder.last().target, target);
    }

    auto answer = firstAnswer(roundTrip(port,
        "PATCH /p HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Token: Bearer abc\r\nContent-Length: 5\r\n\r\nhello"));
    EXPECT_EQ(answer.status, 200);
    auto seen = recorder.last();
    EXPECT_EQ(seen.method, "PATCH");
    EXPECT_EQ(seen.body, "hello");
    EXPECT_EQ(seen.header("x-token"), "Bearer abc");
    EXPECT_EQ(seen.header("X-TOKEN"), "Bearer abc");
    EXPECT_EQ(seen.header("Authorization"), std::nullopt);
    // Only the client's fields: none the HTTP library adds for addresses.
    EXPECT_EQ(seen.header("REMOTE_ADDR"), std::nullopt);
}

TEST(WelmoraHTTPServer, BodiesAreLimitedWithOrWithoutLength) {
    Recorder recorder;
    WelmoraHTTPServer server;
    server.start(recorder.handler(), "127.0.0.1", 0);
    int port = server.port().value();

    struct Case {
        const char* name;
        std::string head;
        std::string body;
        int status;
        std::string answer;
        bool reachesHandler;
    };
    const std::string start = "POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    const Case cases[] = {
        {"length at the limit", start + "Content-Length: " + std::to_string(fourMiB) + "\r\n\r\n", std::string(fourMiB, 'x'), 200,
         "POST " + std::to_string(fourMiB), true},
        {"length over the limit", start + "Content-Length: " + std::to_string(fourMiB + 1) + "\r\n\r\n", std::string(fourMiB + 1, 'x'), 413, "", false},
        {"chunked at the limit", start + "Transfer-Encoding: chunked\r\n\r\n", chunked(fourMiB), 200, "POST " + std::to_string(fourMiB), true},
        {"chunked over the limit", start + "Transfer-Encoding: chunked\r\n\r\n", chunked(fourMiB + 1), 413, "", false},
        {"chunked, small", start + "Transfer-Encoding: chunked\r\n\r\n", chunked(10), 200, "POST 10", true},
        // A form-encoded type (what some clients send by default) changes nothing.
        {"form-encoded type", start + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 102400\r\n\r\n", std::string(102400, 'x'), 200,
         "POST 102400", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto before = recorder.count();
        auto answer = firstAnswer(roundTrip(port, c.head + c.body));
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.answer);
        EXPECT_EQ(recorder.count(), before + (c.reachesHandler ? 1 : 0));
    }
}

TEST(WelmoraHTTPServer, RequestWithoutLengthHasAnEmptyBody) {
    Recorder recorder;
    WelmoraHTTPServer server;
    server.start(recorder.handler(), "127.0.0.1", 0);
    int port = server.port().value();
    // Only the missing length says the body is empty: the client keeps sending nothing and
    // waits for the answer.
    for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) {
        SCOPED_TRACE(method);
        auto raw = roundTrip(port, std::string(method) + " /review HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        auto answer = firstAnswer(raw);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, std::string(method) + " 0");
    }
}

TEST(WelmoraHTTPServer, ManyClientsAtOnceAreServedAndIdleConnectionsStarveNoOne) {
    // Each request waits in the handler until all have arrived, so all are answered only when
    // the server serves that many connections at once. The bounded wait only ends a test that
    // would otherwise hang.
    constexpr int clientCount = 40;
    std::mutex mutex;
    std::condition_variable arrived;
    int arrivals = 0;
    WelmoraHTTPServer server;
    server.start(
        [&](const HTTPRequest& request) {
            if (request.target != "/together") return HTTPResponse{200, "text/plain", "alone", {}};
            std::unique_lock lock(mutex);
            ++arrivals;
            arrived.notify_all();
            bool all = arrived.wait_for(lock, std::chrono::seconds(60), [&] { return arrivals >= clientCount; });
            return HTTPResponse{all ? 200 : 503, "text/plain", "together", {}};
        },
        "127.0.0.1", 0);
    int port = server.port().value();

    std::vector<std::unique_ptr<httplib::Client>> clients;
    for (int i = 0; i < clientCount; ++i) {
        clients.push_back(std::make_unique<httplib::Client>("127.0.0.1", port));
        clients.back()->set_keep_alive(true);
        clients.back()->set_read_timeout(std::chrono::seconds(120));
    }
    std::vector<int> statuses(clientCount, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < clientCount; ++i) {
        threads.emplace_back([&, i] {
            auto res = clients[i]->Get("/together");
            statuses[i] = res ? res->status : -1;
        });
    }
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < clientCount; ++i) EXPECT_EQ(statuses[i], 200) << "client " << i;

    // All those connections now idle in keep-alive; a new client is still answered.
    httplib::Client fresh("127.0.0.1", port);
    auto res = fresh.Get("/alone");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "alone");
    clients.clear();  // closes the idle connections before the server stops
}

TEST(WelmoraHTTPServer, WaitReturnsWhenTheRunIsStopped) {
    WelmoraHTTPServer server;
    server.start([](const HTTPRequest&) { return HTTPResponse{}; }, "127.0.0.1", 0);
    std::atomic<bool> waited = false;
    std::thread waiter([&] {
        server.wait();
        waited = true;
    });
    // The run is still under way: a request is answered.
    httplib::Client client("127.0.0.1", server.port().value());
    welmora::testing::patient(client);
    ASSERT_TRUE(client.Get("/"));
    EXPECT_FALSE(waited);
    server.stop();
    waiter.join();
    EXPECT_TRUE(waited);
}

TEST(WelmoraHTTPServer, FramingThatCannotBeHonouredIsRefusedWithoutWaitingForTheBody) {
    // Each of these requests announces a body that can never be read as announced. The answer
    // must come while the client is still sending (the server does not wait for, or read
    // through, a body it will refuse), the handler never runs, and the connection closes,
    // since what follows on it cannot be told apart from this request.
    Recorder recorder;
    WelmoraHTTPServer server;
    server.start(recorder.handler(), "127.0.0.1", 0);
    const int port = server.port().value();

    struct Case {
        const char* name;
        std::string head;
        int status;
    };
    const std::string post = "POST /upload HTTP/1.1\r\nHost: x\r\n";
    const Case cases[] = {
        {"two different lengths", post + "Content-Length: 3\r\nContent-Length: 400\r\n\r\nabc", 400},
        {"two lengths in one field", post + "Content-Length: 3, 4\r\n\r\nabc", 400},
        {"negative length", post + "Content-Length: -1\r\n\r\n", 400},
        {"signed length", post + "Content-Length: +3\r\n\r\n", 400},
        {"length that is no number", post + "Content-Length: 3x\r\n\r\n", 400},
        {"empty length", post + "Content-Length:\r\n\r\n", 400},
        {"length over the limit", post + "Content-Length: " + std::to_string(fourMiB + 1) + "\r\n\r\n", 413},
        {"huge length", post + "Content-Length: 99999999999999999999999\r\n\r\n", 413},
        {"negative chunk size", post + "Transfer-Encoding: chunked\r\n\r\n-5\r\n", 400},
        {"chunk size with 0x", post + "Transfer-Encoding: chunked\r\n\r\n0x5\r\n", 400},
        {"chunk size that is no number", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        {"chunk over the limit", post + "Transfer-Encoding: chunked\r\n\r\n400001\r\n", 413},
        {"huge chunk", post + "Transfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n", 413},
        {"chunk without its line end", post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcXY", 400},
        {"length and chunked together", post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"transfer coding we do not decode", post + "Transfer-Encoding: gzip\r\n\r\n", 501},
        {"unknown method", "PRI / HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400},
        {"folded field", post + "X-A: 1\r\n continued\r\nContent-Length: 1\r\n\r\n", 400},
        {"space before the colon", post + "Content-Length : 1\r\n\r\n", 400},
        {"request line with extra spaces", "GET  /a HTTP/1.1\r\nHost: x\r\n\r\n", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = recorder.count();
        const std::string raw = answerWhileSending(port, c.head);
        ASSERT_FALSE(raw.empty()) << "no answer while the body kept coming";
        const auto answer = firstAnswer(raw);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, "");
        EXPECT_EQ(answer.header("connection"), "close");
        EXPECT_EQ(answer.header("server"), "Welmora");
        EXPECT_EQ(recorder.count(), before);
    }

    // What frames well is served: the same length repeated, a chunked body with extensions and
    // trailers, and two requests sent at once on one connection.
    struct Served {
        const char* name;
        std::string request;
        std::string body;
    };
    const std::string close = "Connection: close\r\n";
    const Served served[] = {
        {"one length twice", post + close + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc", "POST 3"},
        {"a length listed twice", post + close + "Content-Length: 3, 3\r\n\r\nabc", "POST 3"},
        {"chunks with extensions and a trailer", post + close + "Transfer-Encoding: Chunked\r\n\r\n3;x=1\r\nabc\r\n002\r\nde\r\n0\r\nT: 1\r\n\r\n",
         "POST 5"},
        {"a length of zero", post + close + "Content-Length: 000\r\n\r\n", "POST 0"},
        {"blank lines before the request", "\r\n\r\nGET /a HTTP/1.1\r\nHost: x\r\n" + close + "\r\n", "GET 0"},
    };
    for (const Served& c : served) {
        SCOPED_TRACE(c.name);
        const std::string raw = roundTrip(port, c.request);
        const auto answer = firstAnswer(raw);
        EXPECT_EQ(answer.status, 200) << raw;
        EXPECT_EQ(answer.body, c.body);
    }
    const std::string pipelined = welmora::testing::exchange(
        port, "POST /one HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nabGET /two HTTP/1.1\r\nHost: x\r\n" + close + "\r\n");
    EXPECT_EQ(firstAnswer(pipelined).body, "POST 2");
    ASSERT_NE(pipelined.find("\r\n\r\nPOST 2HTTP/1.1 200 OK\r\n"), std::string::npos) << pipelined;
    EXPECT_TRUE(pipelined.ends_with("\r\n\r\nGET 0")) << pipelined;
}

TEST(HTTPConnection, RequestsThatFillAWholeReadAreAllAnsweredBeforeItWaits) {
    // The event loop reports a connection again only for bytes that arrive later, so a
    // connection may wait only once it has read the socket empty. Two requests that fill one
    // read of the socket exactly are followed by a third already there: all three are answered
    // by one call.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    welmora::FileDescriptor peer(pair[1]);
    int answered = 0;
    const welmora::HTTPHandler handler = [&](const HTTPRequest& request) {
        ++answered;
        return HTTPResponse{200, std::nullopt, std::to_string(request.body.size()), {}};
    };
    welmora::HTTPConnectionSettings settings;
    settings.maxBodyBytes = 64 * 1024;
    welmora::HTTPConnection connection(welmora::FileDescriptor(pair[0]), handler, settings);

    constexpr std::size_t kRequestBytes = 32 * 1024;  // two of them are one whole read
    const std::string head = "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 32716\r\n\r\n";
    const std::string request = head + std::string(kRequestBytes - head.size(), 'b');
    ASSERT_EQ(request.size(), kRequestBytes);
    const std::string three = request + request + request;
    ASSERT_EQ(::send(peer.get(), three.data(), three.size(), MSG_NOSIGNAL), static_cast<ssize_t>(three.size()));

    EXPECT_EQ(connection.resume(), welmora::HTTPConnection::Wait::read);
    EXPECT_EQ(answered, 3);
    std::string answers(64 * 1024, '\0');
    const ssize_t got = ::recv(peer.get(), answers.data(), answers.size(), 0);
    ASSERT_GT(got, 0);
    answers.resize(static_cast<std::size_t>(got));
    std::size_t count = 0;
    for (std::size_t at = answers.find("HTTP/1.1 200 OK"); at != std::string::npos; at = answers.find("HTTP/1.1 200 OK", at + 1)) ++count;
    EXPECT_EQ(count, 3u) << answers;
    EXPECT_TRUE(answers.ends_with("\r\n\r\n32716")) << answers;
}

TEST(WelmoraHTTPServer, AnswersAreSentWholeWithASaneKeepAlive) {
    // A Range header is the handler's business: the transport never cuts a body (an API answer
    // is always whole JSON). An open connection is told its idle time-out, not a request count.
    Recorder recorder;
    WelmoraHTTPServer server;
    server.start(recorder.handler(), "127.0.0.1", 0);
    const int port = server.port().value();
    for (const char* range : {"bytes=0-1", "bytes=-2", "bytes=100-", "bytes=0-0,2-3", "items=0-1", "bytes=x"}) {
        SCOPED_TRACE(range);
        const auto answer = firstAnswer(roundTrip(port, std::string("GET /a HTTP/1.1\r\nHost: x\r\nRange: ") + range + "\r\n\r\n"));
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, "GET 0");
        EXPECT_EQ(answer.header("content-range"), std::nullopt);
        EXPECT_EQ(answer.header("keep-alive"), "timeout=5");
        EXPECT_EQ(answer.header("connection"), std::nullopt);
    }
    // A client that says it closes, and an HTTP/1.0 client that does not ask to keep the
    // connection, are told it closes.
    EXPECT_EQ(firstAnswer(roundTrip(port, "GET /a HTTP/1.1\r\nHost: x\r\nConnection: Close\r\n\r\n")).header("connection"), "close");
    EXPECT_EQ(firstAnswer(roundTrip(port, "GET /a HTTP/1.0\r\n\r\n")).header("connection"), "close");
    EXPECT_EQ(firstAnswer(roundTrip(port, "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")).header("keep-alive"), "timeout=5");
}

TEST(WelmoraHTTPServer, HeadIsAnsweredLikeGetWithoutTheBodyWhenAsked) {
    Recorder recorder;
    WelmoraHTTPServer server;
    server.start(recorder.handler(), "127.0.0.1", 0, welmora::HeadRequests::answered);
    const int port = server.port().value();
    const std::string raw = roundTrip(port, "HEAD /note HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const auto answer = firstAnswer(raw);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("content-length"), "6");  // the length of "HEAD 0", which is not sent
    EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(raw.ends_with("\r\n\r\n"));
    EXPECT_EQ(recorder.last().method, "HEAD");
}

namespace {

// Reads one whole answer from `fd`, waiting at most `patience` for each piece; "" when the
// connection closed or nothing came.
std::string readAnswer(int fd, std::chrono::milliseconds patience = std::chrono::seconds(60)) {
    std::string received;
    while (!welmora::testing::responseLength(received)) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(patience.count())) <= 0) return "";
        char buffer[4096];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) return "";
        received.append(buffer, static_cast<std::size_t>(got));
    }
    return received;
}

bool sendText(int fd, std::string_view text) { return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size()); }

// Whether the server has closed `fd`: it reads end of file (or a reset) within `patience`.
bool closedByServer(int fd, std::chrono::milliseconds patience) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(patience.count())) <= 0) return false;
    char byte = 0;
    return ::recv(fd, &byte, 1, 0) <= 0;
}

}  // namespace

TEST(HTTPConnection, PipelinedRequestsAreAnsweredAFewATurn) {
    // Twenty requests sent at once on one connection: each call answers at most a turn's worth
    // and says its turn is over while more are there; the last call answers the rest and waits.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    welmora::FileDescriptor peer(pair[1]);
    int answered = 0;
    const welmora::HTTPHandler handler = [&](const HTTPRequest&) {
        ++answered;
        return HTTPResponse{200, std::nullopt, "", {}};
    };
    welmora::HTTPConnectionSettings settings;
    settings.maxBodyBytes = 1024;
    welmora::HTTPConnection connection(welmora::FileDescriptor(pair[0]), handler, settings);
    std::string twenty;
    for (int i = 0; i < 20; ++i) twenty += "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(sendText(peer.get(), twenty));
    const std::size_t turn = welmora::HTTPConnection::answersPerTurn;
    EXPECT_EQ(connection.resume(), welmora::HTTPConnection::Wait::turnOver);
    EXPECT_EQ(answered, static_cast<int>(turn));
    EXPECT_EQ(connection.standing(), welmora::HTTPConnection::Standing::answering);
    EXPECT_EQ(connection.resume(), welmora::HTTPConnection::Wait::turnOver);
    EXPECT_EQ(answered, static_cast<int>(2 * turn));
    EXPECT_EQ(connection.resume(), welmora::HTTPConnection::Wait::read);
    EXPECT_EQ(answered, 20);
    EXPECT_TRUE(connection.idle());
}

TEST(WelmoraHTTPServer, AClientThatPipelinesHasEveryRequestAnsweredInOrderBesideOthers) {
    // Two clients each send 500 requests at once and a third asks one: all are answered, each
    // client's in the order it sent them.
    WelmoraHTTPServer server;
    server.start([](const HTTPRequest& request) { return HTTPResponse{200, "text/plain", request.target, {}}; }, "127.0.0.1", 0);
    const int port = server.port().value();
    std::vector<welmora::FileDescriptor> pipelining;
    std::vector<std::thread> readers;
    std::vector<std::string> received(2);
    for (int c = 0; c < 2; ++c) {
        pipelining.emplace_back(connectTo("127.0.0.1", port));
        ASSERT_TRUE(pipelining.back());
    }
    for (int c = 0; c < 2; ++c) {
        readers.emplace_back([&, c] {
            std::string requests;
            for (int i = 0; i < 500; ++i) {
                requests += "GET /" + std::to_string(c) + "/" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n" +
                            (i == 499 ? "Connection: close\r\n" : "") + "\r\n";
            }
            sendText(pipelining[c].get(), requests);
            char bytes[65536];
            for (ssize_t got; (got = ::recv(pipelining[c].get(), bytes, sizeof bytes, 0)) > 0;) {
                received[c].append(bytes, static_cast<std::size_t>(got));
            }
        });
    }
    EXPECT_EQ(firstAnswer(welmora::testing::roundTrip(port, "GET /alone HTTP/1.1\r\nHost: x\r\n\r\n")).body, "/alone");
    for (std::thread& reader : readers) reader.join();
    for (int c = 0; c < 2; ++c) {
        std::size_t at = 0;
        for (int i = 0; i < 500; ++i) {
            const std::string body = "/" + std::to_string(c) + "/" + std::to_string(i);
            const std::string ending = "\r\n\r\n" + body;
            at = received[c].find(ending, at);
            ASSERT_NE(at, std::string::npos) << "client " << c << " had no answer to " << body;
            at += ending.size();
        }
    }
}

TEST(WelmoraHTTPServer, AllOfABurstOfConnectionsAreAnsweredWhileTheyStayOpen) {
    // 256 clients connect at once and each sends one request, keeping its connection. Every
    // one is answered, and all while the first is still open: the server does not serve them
    // a batch at a time, waiting for earlier connections to idle out.
    Recorder recorder;
    WelmoraHTTPServer server;
    server.start(recorder.handler(), "127.0.0.1", 0);
    const int port = server.port().value();

    constexpr int clientCount = 256;
    std::vector<welmora::FileDescriptor> sockets;
    for (int i = 0; i < clientCount; ++i) {
        sockets.emplace_back(connectTo("127.0.0.1", port));
        ASSERT_TRUE(sockets.back()) << "client " << i << " could not connect";
    }
    for (const auto& socket : sockets) ASSERT_TRUE(sendText(socket.get(), "GET /burst HTTP/1.1\r\nHost: x\r\n\r\n"));
    for (int i = 0; i < clientCount; ++i) {
        const auto answer = firstAnswer(readAnswer(sockets[i].get()));
        EXPECT_EQ(answer.status, 200) << "client " << i;
    }
    // The first connection was kept open the whole time: it takes a second request.
    ASSERT_TRUE(sendText(sockets.front().get(), "GET /again HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(firstAnswer(readAnswer(sockets.front().get())).body, "GET 0");
}

TEST(WelmoraHTTPServer, BigAnswersAndTheAnswersAfterThemOnOneConnectionAreSentWhole) {
    // Answers large enough to be written in many pieces (and freed once out), each followed on
    // the same connection by more: every one arrives whole, in order.
    std::string big;
    for (int i = 0; big.size() < fourMiB + 1000; ++i) big += std::to_string(i) + ",";
    const welmora::HTTPHandler handler = [&](const HTTPRequest& request) {
        if (request.target == "/big") return HTTPResponse{200, "text/plain", big, {}};
        return HTTPResponse{200, "text/plain", "small " + request.target, {}};
    };
    WelmoraHTTPServer server;
    server.start(handler, "127.0.0.1", 0, welmora::HeadRequests::answered);
    const int port = server.port().value();
    std::string raw = welmora::testing::exchange(port,
                                                 "GET /big HTTP/1.1\r\nHost: x\r\n\r\n"
                                                 "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
                                                 "HEAD /big HTTP/1.1\r\nHost: x\r\n\r\n"
                                                 "GET /big HTTP/1.1\r\nHost: x\r\n\r\n"
                                                 "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const struct {
        const char* body;
        std::size_t length;
        bool head;  // sent without its body
    } expected[] = {{big.c_str(), big.size(), false}, {"small /a", 8, false}, {"", big.size(), true}, {big.c_str(), big.size(), false},
                    {"small /b", 8, false}};
    for (const auto& answer : expected) {
        const auto got = takeAnswer(raw, answer.head);
        ASSERT_TRUE(got) << raw.size() << " bytes left";
        EXPECT_EQ(got->status, 200);
        EXPECT_EQ(got->header("content-length"), std::to_string(answer.length));
        EXPECT_TRUE(got->body == answer.body) << got->body.size() << " bytes instead of " << std::string_view(answer.body).size();
    }
    EXPECT_EQ(raw, "");
}

TEST(WelmoraHTTPServer, AnswersSharedWithACacheAreSentWholeAndLetGo) {
    // A body shared with a cache of answers is sent as it is, big or small, HEAD without it, and
    // the cache's copy is neither changed nor held by the server afterwards.
    std::string text;
    for (int i = 0; text.size() < fourMiB + 1000; ++i) text += std::to_string(i) + ",";
    const auto big = std::make_shared<const std::string>(text);
    const auto small = std::make_shared<const std::string>("{\"small\":true}");
    const welmora::HTTPHandler handler = [&](const HTTPRequest& request) {
        HTTPResponse response{200, "application/json", "", {}};
        response.sharedBody = request.target == "/big" ? big : small;
        return response;
    };
    WelmoraHTTPServer server;
    server.start(handler, "127.0.0.1", 0, welmora::HeadRequests::answered);
    const int port = server.port().value();
    std::string raw = welmora::testing::exchange(port,
                                                 "GET /big HTTP/1.1\r\nHost: x\r\n\r\n"
                                                 "GET /small HTTP/1.1\r\nHost: x\r\n\r\n"
                                                 "HEAD /big HTTP/1.1\r\nHost: x\r\n\r\n"
                                                 "GET /big HTTP/1.1\r\nHost: x\r\n\r\n"
                                                 "GET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const struct {
        const std::string* body;
        bool head;
    } expected[] = {{big.get(), false}, {small.get(), false}, {big.get(), true}, {big.get(), false}, {small.get(), false}};
    for (const auto& answer : expected) {
        const auto got = takeAnswer(raw, answer.head);
        ASSERT_TRUE(got) << raw.size() << " bytes left";
        EXPECT_EQ(got->status, 200);
        EXPECT_EQ(got->header("content-type"), "application/json");
        EXPECT_EQ(got->header("content-length"), std::to_string(answer.body->size()));
        EXPECT_TRUE(got->body == (answer.head ? std::string() : *answer.body)) << got->body.size() << " bytes";
    }
    EXPECT_EQ(raw, "");
    EXPECT_EQ(*big, text);
    server.stop();
    EXPECT_EQ(big.use_count(), 1);
    EXPECT_EQ(small.use_count(), 1);
}

TEST(WelmoraHTTPServer, ConnectionsAcceptedWhileTheServerStartsAreAllServed) {
    // The first connections of a new server arrive while its housekeeping first looks at the
    // open connections. None of them may be taken for expired and closed unanswered.
    Recorder recorder;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        WelmoraHTTPServer server;
        server.start(recorder.handler(), "127.0.0.1", 0);
        const int port = server.port().value();
        std::vector<welmora::FileDescriptor> sockets;
        for (int i = 0; i < 48; ++i) {
            sockets.emplace_back(connectTo("127.0.0.1", port));
            ASSERT_TRUE(sockets.back());
        }
        for (const auto& socket : sockets) ASSERT_TRUE(sendText(socket.get(), "GET /early HTTP/1.1\r\nHost: x\r\n\r\n"));
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            EXPECT_EQ(firstAnswer(readAnswer(sockets[i].get(), std::chrono::seconds(10))).body, "GET 0") << "client " << i;
        }
    }
}

TEST(WelmoraHTTPServer, TheLastAnswerOnAConnectionEndsInAnOrderlyCloseWhateverTheClientStillSends) {
    // The server closes after these answers while the client's further bytes sit unread. The
    // answer arrives whole and the connection then ends (end of stream), never with a reset that
    // could throw away an answer still on its way.
    Recorder recorder;
    WelmoraHTTPServer server;
    server.start(recorder.handler(), "127.0.0.1", 0);
    const int port = server.port().value();
    const std::string more = "POST /more HTTP/1.1\r\nHost: x\r\nContent-Length: 262144\r\n\r\n" + std::string(262144, 'm');
    struct Case {
        const char* name;
        std::string first;
        int status;
    };
    const Case cases[] = {
        {"asked to close", "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200},
        {"HTTP/1.0", "GET /a HTTP/1.0\r\n\r\n", 200},
        {"refused", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        welmora::FileDescriptor socket(connectTo("127.0.0.1", port));
        ASSERT_TRUE(socket);
        ASSERT_TRUE(sendText(socket.get(), c.first + more));
        const std::string raw = readAnswer(socket.get(), std::chrono::seconds(10));
        EXPECT_EQ(firstAnswer(raw).status, c.status) << raw;
        EXPECT_EQ(firstAnswer(raw).header("connection"), "close");
        // What follows the answer is the end of the stream, not a reset.
        char byte = 0;
        ssize_t got = 0;
        do {
            pollfd ready{socket.get(), POLLIN, 0};
            ASSERT_GT(::poll(&ready, 1, 10000), 0);
            got = ::recv(socket.get(), &byte, 1, 0);
        } while (got < 0 && errno == EINTR);
        EXPECT_EQ(got, 0) << (got < 0 ? std::strerror(errno) : "more bytes after the answer");
        // A reset would follow the end of the stream at once; the server instead waits for the
        // client to close (reading and dropping what it sends meanwhile).
        pollfd failed{socket.get(), 0, 0};
        EXPECT_EQ(::poll(&failed, 1, 200), 0) << "the connection was reset";
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size);
        EXPECT_EQ(error, 0) << std::strerror(error);
    }
}

TEST(WelmoraHTTPServer, IdleAndTricklingConnectionsHoldNoThreadANewClientWaitsFor) {
    // Many connections that are open but idle, or that have sent half a request, do not keep
    // a new client waiting; and they are not cut short to make room for it: each half request,
    // once finished, is answered as usual.
    Recorder recorder;
    WelmoraHTTPServer server;
    server.start(recorder.handler(), "127.0.0.1", 0);
    const int port = server.port().value();

    std::vector<welmora::FileDescriptor> idle;
    std::vector<welmora::FileDescriptor> halfway;
    for (int i = 0; i < 150; ++i) {
        idle.emplace_back(connectTo("127.0.0.1", port));
        halfway.emplace_back(connectTo("127.0.0.1", port));
        ASSERT_TRUE(idle.back() && halfway.back());
        ASSERT_TRUE(sendText(halfway.back().get(), "GET /slow HTTP/1.1\r\nHost: x\r\n"));
    }
    const auto fresh = firstAnswer(roundTrip(port, "GET /fresh HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(fresh.status, 200);
    for (std::size_t i = 0; i < halfway.size(); ++i) {
        ASSERT_TRUE(sendText(halfway[i].get(), "\r\n"));
        EXPECT_EQ(firstAnswer(readAnswer(halfway[i].get())).status, 200) << "half request " << i;
    }
}

TEST(WelmoraHTTPServer, StopEndsIdleConnectionsAtOnceAndLetsARequestUnderWayFinish) {
    // A hundred kept-alive connections idle between requests, one has sent half a request, and
    // one request is in its handler when stop() is called. The idle connections are closed at once, not left to
    // their keep-alive time-out; the request under way is answered, told that the connection
    // closes; and stop() returns well before any keep-alive time-out would have passed.
    std::atomic<bool> inHandler = false;
    WelmoraHTTPServer server;
    server.start(
        [&](const HTTPRequest& request) {
            if (request.target == "/slow") {
                inHandler = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
            return HTTPResponse{200, "text/plain", "done", {}};
        },
        "127.0.0.1", 0);
    const int port = server.port().value();

    std::vector<welmora::FileDescriptor> idle;
    for (int i = 0; i < 100; ++i) {
        idle.emplace_back(connectTo("127.0.0.1", port));
        ASSERT_TRUE(sendText(idle.back().get(), "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_EQ(firstAnswer(readAnswer(idle.back().get())).status, 200);
    }
    // One more has sent half a request and then nothing: it is not waited on past the grace.
    welmora::FileDescriptor halfway(connectTo("127.0.0.1", port));
    ASSERT_TRUE(sendText(halfway.get(), "GET /half HTTP/1.1\r\nHost: x\r\n"));
    welmora::FileDescriptor busy(connectTo("127.0.0.1", port));
    ASSERT_TRUE(sendText(busy.get(), "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
    while (!inHandler) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    const auto before = std::chrono::steady_clock::now();
    server.stop();
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_LT(took, std::chrono::seconds(3));  // the keep-alive time-out is 5 s

    const auto answer = firstAnswer(readAnswer(busy.get(), std::chrono::seconds(5)));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "done");
    EXPECT_EQ(answer.header("connection"), "close");
    for (std::size_t i = 0; i < idle.size(); ++i) EXPECT_TRUE(closedByServer(idle[i].get(), std::chrono::seconds(1))) << "connection " << i;
    EXPECT_TRUE(closedByServer(halfway.get(), std::chrono::seconds(1)));
}
