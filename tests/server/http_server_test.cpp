#include "server/http_server.hpp"

#include <httplib.h>

#include "support/local_server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using welmora::HTTPRequest;
using welmora::HTTPResponse;
using welmora::HTTPServerError;
using welmora::WelmoraHTTPServer;

namespace {

constexpr std::size_t fourMiB = 4 * 1024 * 1024;

int connectTo(const char* address, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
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

// The length of the first complete response at the start of `raw`, or nothing while it is
// incomplete.
std::optional<std::size_t> responseLength(const std::string& raw) {
    auto headEnd = raw.find("\r\n\r\n");
    if (headEnd == std::string::npos) return std::nullopt;
    std::size_t length = 0;
    std::string head = raw.substr(0, headEnd);
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto at = head.find("\r\ncontent-length: "); at != std::string::npos) length = std::stoul(head.substr(at + 18));
    if (raw.size() < headEnd + 4 + length) return std::nullopt;
    return headEnd + 4 + length;
}

// Sends `bytes` on a new connection and reads until the first response is complete (or the
// server closes the connection). The client never half-closes: the request itself says where
// it ends.
std::string roundTrip(int port, std::string_view bytes) {
    int fd = connectTo("127.0.0.1", port);
    if (fd < 0) throw std::runtime_error("cannot connect");
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string received;
    char buffer[4096];
    while (!responseLength(received)) {
        auto n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return received;
}

struct Answer {
    int status = 0;
    std::multimap<std::string, std::string> headers;  // names lowercased
    std::string body;

    std::optional<std::string> header(const std::string& name) const {
        auto found = headers.find(name);
        return found == headers.end() ? std::nullopt : std::optional(found->second);
    }
};

// The first response in raw bytes read from a connection.
Answer firstAnswer(const std::string& raw) {
    Answer answer;
    auto headEnd = raw.find("\r\n\r\n");
    if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || headEnd == std::string::npos) return answer;
    answer.status = std::stoi(raw.substr(9, 3));
    std::size_t line = raw.find("\r\n") + 2;
    while (line < headEnd) {
        auto end = raw.find("\r\n", line);
        auto colon = raw.find(':', line);
        std::string name = raw.substr(line, colon - line);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        answer.headers.emplace(name, raw.substr(colon + 2, end - colon - 2));
        line = end + 2;
    }
    std::size_t length = std::stoul(answer.header("content-length").value_or("0"));
    answer.body = raw.substr(headEnd + 4, length);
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
        EXPECT_EQ(answer.header("content-length"), std::to_string(c.body.size()));
        EXPECT_EQ(answer.header("content-type"), c.contentType);
        EXPECT_EQ(answer.body, c.body);
    }
    EXPECT_EQ(firstAnswer(roundTrip(port, "GET /a HTTP/1.1\r\n" + close + "\r\n")).header("x-extra"), "1");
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
