// The local server while its work piles up, over real sockets: answers left to wait their turn
// (HTTPResponse::deferred) hold no serving thread, a request no thread was free to read is
// answered rather than closed on, a client that hangs up after its request is closed once
// answered, and a stop answers what it will not carry out. Handlers are held at gates the tests
// open, so each waits for the event it depends on.
#include "server/http_connection.hpp"
#include "server/http_server.hpp"

#include "kit/support/file_descriptor.hpp"
#include "support/raw_http.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using welmora::FileDescriptor;
using welmora::HTTPConnection;
using welmora::HTTPRequest;
using welmora::HTTPResponse;
using welmora::HTTPServerOptions;
using welmora::WelmoraHTTPServer;
using welmora::testing::connectTo;
using welmora::testing::firstAnswer;

namespace busy_test {

// Holds whatever passes it until it is opened, counting those it holds.
class Gate {
public:
    ~Gate() { open(); }
    void pass() {
        std::unique_lock lock(mutex_);
        ++held_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    // Whether `count` have come to it (at most a minute).
    bool reached(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return held_ >= count; });
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    // Opens the gate when it goes: made after the server, it lets the server's stop finish
    // whatever becomes of the test.
    struct OpenAtEnd {
        Gate& gate;
        ~OpenAtEnd() { gate.open(); }
    };

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int held_ = 0;
    bool open_ = false;
};

// Waits (at most a minute) until `holds` is true.
bool eventually(const std::function<bool()>& holds) {
    for (int i = 0; i < 1200; ++i) {
        if (holds()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return holds();
}

bool sendText(int fd, std::string_view text) { return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size()); }

// Everything the server sends on `fd` until it closes the connection; `closed` tells whether it
// did within `patience`.
std::string readToClose(int fd, bool& closed, std::chrono::milliseconds patience = std::chrono::minutes(1)) {
    std::string received;
    closed = false;
    const auto giveUp = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < giveUp) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        char bytes[4096];
        const ssize_t got = ::recv(fd, bytes, sizeof bytes, 0);
        if (got <= 0) {
            closed = true;
            break;
        }
        received.append(bytes, static_cast<std::size_t>(got));
    }
    return received;
}

// What the server sends on `fd` until `text` is among it, or it closes the connection, or a
// minute passes.
std::string readUntil(int fd, std::string_view text) {
    std::string received;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (received.find(text) == std::string::npos && std::chrono::steady_clock::now() < giveUp) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        char bytes[4096];
        const ssize_t got = ::recv(fd, bytes, sizeof bytes, 0);
        if (got <= 0) break;
        received.append(bytes, static_cast<std::size_t>(got));
    }
    return received;
}

// The first whole answer on `fd` (at most a minute); "" when the server closed it first.
std::string readAnswer(int fd) {
    std::string received;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!welmora::testing::responseLength(received) && std::chrono::steady_clock::now() < giveUp) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        char bytes[4096];
        const ssize_t got = ::recv(fd, bytes, sizeof bytes, 0);
        if (got <= 0) return "";
        received.append(bytes, static_cast<std::size_t>(got));
    }
    return received;
}

// The message of the API's JSON error in an answer's body ("" when it has none).
std::string errorMessage(const welmora::testing::Answer& answer) {
    const std::string marker = "{\"error\":{\"message\":\"";
    if (!answer.body.starts_with(marker) || !answer.body.ends_with("\"}}")) return "";
    return answer.body.substr(marker.size(), answer.body.size() - marker.size() - 3);
}

// Long times, so that no deadline is met by accident, and two serving threads at most, so that
// two held handlers leave none free.
HTTPServerOptions twoThreads() {
    HTTPServerOptions options;
    options.limits.idleTimeout = std::chrono::minutes(5);
    options.limits.readTimeout = std::chrono::minutes(5);
    options.limits.headTimeout = std::chrono::minutes(5);
    options.limits.bodyWindow = std::chrono::minutes(5);
    options.limits.mostThreads = 2;
    return options;
}

std::string get(const std::string& target, bool close = false) {
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n";
}


TEST(BusyServer, AnswersWaitingTheirTurnHoldNoServingThread) {
    // Two serving threads at most, and eleven changes (answers deferred to the queue) come one
    // after another while the first is held in its work. The others wait their turn without a
    // thread: reads on connections of their own are answered meanwhile, five of them. Once the
    // first goes on, the changes are made one at a time in the order they came, each answered
    // on its own connection; a read sent behind a change on the same connection is answered
    // after it, and work that throws is answered 500.
    Gate gate;
    std::mutex madeMutex;
    std::vector<std::string> made;
    WelmoraHTTPServer server;
    server.start(
        [&](const HTTPRequest& request) {
            if (!request.target.starts_with("/change/")) return HTTPResponse{200, "text/plain", "read " + request.target, {}};
            const std::string name = request.target.substr(8);
            return HTTPResponse::inTurn([&, name] {
                if (name == "first") gate.pass();
                if (name == "throws") throw std::runtime_error("the change failed");
                std::lock_guard lock(madeMutex);
                made.push_back(name);
                return HTTPResponse{200, "text/plain", "made " + name, {}};
            });
        },
        "127.0.0.1", 0, twoThreads());
    const Gate::OpenAtEnd openAtEnd{gate};
    const int port = server.port().value();

    const std::vector<std::string> names = {"first", "1", "2", "3", "4", "5", "6", "7", "8", "throws"};
    std::vector<FileDescriptor> changes;
    for (std::size_t i = 0; i < names.size(); ++i) {
        changes.emplace_back(connectTo("127.0.0.1", port));
        ASSERT_TRUE(changes.back() && sendText(changes.back().get(), get("/change/" + names[i])));
        if (i == 0) {
            ASSERT_TRUE(gate.reached(1));
        }
        ASSERT_TRUE(eventually([&] { return server.deferredCount() == i + 1; })) << names[i];
    }
    FileDescriptor piped(connectTo("127.0.0.1", port));
    ASSERT_TRUE(piped && sendText(piped.get(), get("/change/piped") + get("/after")));
    ASSERT_TRUE(eventually([&] { return server.deferredCount() == names.size() + 1; }));

    for (int i = 0; i < 5; ++i) {
        const auto read = firstAnswer(welmora::testing::roundTrip(port, get("/read", true)));
        EXPECT_EQ(read.status, 200);
        EXPECT_EQ(read.body, "read /read");
    }
    {
        std::lock_guard lock(madeMutex);
        EXPECT_TRUE(made.empty());
    }

    gate.open();
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto answer = firstAnswer(readAnswer(changes[i].get()));
        if (names[i] == "throws") {
            EXPECT_EQ(answer.status, 500);
        } else {
            EXPECT_EQ(answer.status, 200) << names[i];
            EXPECT_EQ(answer.body, "made " + names[i]);
            EXPECT_EQ(answer.header("keep-alive"), "timeout=300");
        }
    }
    const std::string both = readUntil(piped.get(), "read /after");
    ASSERT_NE(both.find("read /after"), std::string::npos) << both;
    EXPECT_LT(both.find("made piped"), both.find("read /after")) << both;
    std::lock_guard lock(madeMutex);
    EXPECT_EQ(made, (std::vector<std::string>{"first", "1", "2", "3", "4", "5", "6", "7", "8", "piped"}));
    EXPECT_EQ(server.deferredCount(), 0u);
}

TEST(BusyServer, AClientThatHangsUpAfterItsRequestIsClosedOnceAnswered) {
    // The client sends its request and closes its sending side while both serving threads are
    // held, so the request and the end of its stream are there together when a thread comes:
    // the one event that tells of both is all there will be. The connection is answered and
    // closed at once, not left to its idle time-out (five minutes here).
    Gate gate;
    WelmoraHTTPServer server;
    server.start(
        [&](const HTTPRequest& request) {
            if (request.target == "/hold") gate.pass();
            return HTTPResponse{200, "text/plain", "answered " + request.target, {}};
        },
        "127.0.0.1", 0, twoThreads());
    const Gate::OpenAtEnd openAtEnd{gate};
    const int port = server.port().value();

    std::vector<FileDescriptor> clients;
    for (int i = 0; i < 3; ++i) clients.emplace_back(connectTo("127.0.0.1", port));
    ASSERT_TRUE(eventually([&] { return server.connectionCount() == 3; }));
    ASSERT_TRUE(sendText(clients[0].get(), get("/hold")) && sendText(clients[1].get(), get("/hold")));
    ASSERT_TRUE(gate.reached(2));
    ASSERT_TRUE(sendText(clients[2].get(), get("/last")));
    ASSERT_EQ(::shutdown(clients[2].get(), SHUT_WR), 0);
    gate.open();

    bool closed = false;
    const std::string received = readToClose(clients[2].get(), closed);
    EXPECT_TRUE(closed) << "the connection was left open";
    EXPECT_EQ(firstAnswer(received).body, "answered /last");
    for (int i = 0; i < 2; ++i) EXPECT_EQ(firstAnswer(readAnswer(clients[i].get())).status, 200);
}

TEST(BusyServer, AChangeWhoseClientHasGoneBeforeItsTurnIsNotMade) {
    // A change is held in its work while four more wait their turn. Their clients do different
    // things before their turn comes: one closes its socket, one resets the connection, one
    // closes only its sending side after its request and goes on reading, and one closes its
    // sending side and later its socket too (no packet tells of that). The changes of the two
    // that hung up at once are taken off the queue then; the one that closed later is found gone
    // when its turn comes. Only the held change and the half-closed client's are made, and that
    // client gets its answer.
    Gate gate;
    std::mutex madeMutex;
    std::vector<std::string> made;
    WelmoraHTTPServer server;
    server.start(
        [&](const HTTPRequest& request) {
            const std::string name = request.target.substr(8);
            return HTTPResponse::inTurn([&, name] {
                if (name == "held") gate.pass();
                std::lock_guard lock(madeMutex);
                made.push_back(name);
                return HTTPResponse{200, "text/plain", "made " + name, {}};
            });
        },
        "127.0.0.1", 0, twoThreads());
    const Gate::OpenAtEnd openAtEnd{gate};
    const int port = server.port().value();

    FileDescriptor held(connectTo("127.0.0.1", port));
    ASSERT_TRUE(held && sendText(held.get(), get("/change/held")));
    ASSERT_TRUE(gate.reached(1));
    const std::vector<std::string> names = {"closed", "reset", "half-closed", "closed-later"};
    std::vector<FileDescriptor> clients;
    for (const std::string& name : names) {
        clients.emplace_back(connectTo("127.0.0.1", port));
        ASSERT_TRUE(clients.back() && sendText(clients.back().get(), get("/change/" + name)));
        ASSERT_TRUE(eventually([&] { return server.deferredCount() == clients.size() + 1; })) << name;
    }
    ::close(clients[0].release());
    const linger abortive{1, 0};
    ASSERT_EQ(::setsockopt(clients[1].get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive), 0);
    ::close(clients[1].release());
    ASSERT_EQ(::shutdown(clients[2].get(), SHUT_WR), 0);
    ASSERT_EQ(::shutdown(clients[3].get(), SHUT_WR), 0);
    // The held change, the half-closed client's and the one closed later stay queued.
    ASSERT_TRUE(eventually([&] { return server.deferredCount() == 3; }));
    ::close(clients[3].release());

    gate.open();
    const auto answer = firstAnswer(readAnswer(clients[2].get()));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "made half-closed");
    EXPECT_EQ(firstAnswer(readAnswer(held.get())).body, "made held");
    ASSERT_TRUE(eventually([&] { return server.deferredCount() == 0; }));
    std::lock_guard lock(madeMutex);
    EXPECT_EQ(made, (std::vector<std::string>{"held", "half-closed"}));
}

TEST(BusyServer, StopAnswersWhatItWillNotCarryOutAndWaitsForWhatIsUnderWay) {
    // When the server stops: three changes wait on the queue, the first held in its work; both
    // serving threads are held in handlers; and a request has come on a connection no thread
    // was free to read. After the stop's grace, the two changes whose turn has not come and the
    // unread request are answered 503 with the reason (their work never runs), not closed on;
    // the change and the handlers under way are waited for and answered, and then stop returns.
    Gate changeGate;
    Gate handlerGate;
    std::atomic<int> changesMade = 0;
    WelmoraHTTPServer server;
    server.start(
        [&](const HTTPRequest& request) {
            if (request.target == "/hold") handlerGate.pass();
            if (request.target != "/change") return HTTPResponse{200, "text/plain", "answered", {}};
            return HTTPResponse::inTurn([&] {
                if (changesMade++ == 0) changeGate.pass();
                return HTTPResponse{200, "text/plain", "made", {}};
            });
        },
        "127.0.0.1", 0, twoThreads());
    const Gate::OpenAtEnd openChanges{changeGate};
    const Gate::OpenAtEnd openHandlers{handlerGate};
    const int port = server.port().value();

    std::vector<FileDescriptor> changes;
    for (int i = 0; i < 3; ++i) {
        changes.emplace_back(connectTo("127.0.0.1", port));
        ASSERT_TRUE(sendText(changes.back().get(), get("/change")));
        ASSERT_TRUE(eventually([&] { return server.deferredCount() == static_cast<std::size_t>(i) + 1; }));
    }
    ASSERT_TRUE(changeGate.reached(1));
    std::vector<FileDescriptor> held;
    for (int i = 0; i < 2; ++i) held.emplace_back(connectTo("127.0.0.1", port));
    FileDescriptor unread(connectTo("127.0.0.1", port));
    ASSERT_TRUE(eventually([&] { return server.connectionCount() == 6; }));
    for (const FileDescriptor& client : held) ASSERT_TRUE(sendText(client.get(), get("/hold")));
    ASSERT_TRUE(handlerGate.reached(2));
    ASSERT_TRUE(sendText(unread.get(), get("/unread")));

    std::thread stopper([&] { server.stop(); });
    const std::string reason = "The server is stopping; the request was not carried out";
    for (int i = 1; i < 3; ++i) {
        const auto turnedAway = firstAnswer(readAnswer(changes[i].get()));
        EXPECT_EQ(turnedAway.status, 503) << "change " << i;
        EXPECT_EQ(errorMessage(turnedAway), reason);
        EXPECT_EQ(turnedAway.header("connection"), "close");
    }
    const auto unanswered = firstAnswer(readAnswer(unread.get()));
    EXPECT_EQ(unanswered.status, 503);
    EXPECT_EQ(errorMessage(unanswered), reason);

    changeGate.open();
    handlerGate.open();
    const auto made = firstAnswer(readAnswer(changes[0].get()));
    EXPECT_EQ(made.status, 200);
    EXPECT_EQ(made.body, "made");
    EXPECT_EQ(made.header("connection"), "close");
    for (const FileDescriptor& client : held) EXPECT_EQ(firstAnswer(readAnswer(client.get())).body, "answered");
    stopper.join();
    EXPECT_EQ(changesMade.load(), 1);
    EXPECT_FALSE(server.isRunning());
}

TEST(HTTPConnection, BytesWaitingUnreadAtTheDeadlineAreAnsweredNotTakenForSilence) {
    // The housekeeper finds a connection at its deadline with bytes the client sent and no
    // serving thread has read: a whole request, or the rest of one begun. The connection is
    // neither idle nor silent: it gets the read time-out more for a thread, and then a 503 that
    // says why, never a close without an answer or a 408 claiming nothing came. A connection
    // with nothing waiting ends as before: idle, or at the end of its client's stream.
    struct Case {
        std::string name;
        std::string readFirst;  // sent and read before the deadline
        std::string leftUnread;  // sent and not read
        bool hangUp;
        std::optional<int> status;  // of the answer after the second deadline; nothing: closed at the first
    };
    const std::vector<Case> cases = {
        {"a whole request on an idle connection", "", get("/a"), false, 503},
        {"the rest of a request begun", "GET /a HTTP/1.1\r\n", "Host: x\r\n\r\n", false, 503},
        {"an idle connection", "", "", false, std::nullopt},
        {"a client that hung up", "", "", true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
        FileDescriptor peer(pair[1]);
        int handled = 0;
        const welmora::HTTPHandler handler = [&](const HTTPRequest&) {
            ++handled;
            return HTTPResponse{200, std::nullopt, "", {}};
        };
        welmora::HTTPConnectionSettings settings;
        settings.maxBodyBytes = 1024;
        settings.readTimeout = std::chrono::seconds(7);
        HTTPConnection connection(FileDescriptor(pair[0]), handler, settings);
        if (!c.readFirst.empty()) {
            ASSERT_TRUE(sendText(peer.get(), c.readFirst));
            ASSERT_EQ(connection.resume(), HTTPConnection::Wait::read);
        }
        if (!c.leftUnread.empty()) {
            ASSERT_TRUE(sendText(peer.get(), c.leftUnread));
        }
        if (c.hangUp) ::shutdown(peer.get(), SHUT_WR);

        const auto before = std::chrono::steady_clock::now();
        const HTTPConnection::Wait first = connection.expire();
        if (!c.status) {
            EXPECT_EQ(first, HTTPConnection::Wait::close);
            continue;
        }
        ASSERT_EQ(first, HTTPConnection::Wait::read);
        EXPECT_GE(connection.deadline(), before + settings.readTimeout);
        connection.expire();
        EXPECT_EQ(handled, 0);
        std::string answer(4096, '\0');
        const ssize_t got = ::recv(peer.get(), answer.data(), answer.size(), 0);
        ASSERT_GT(got, 0);
        answer.resize(static_cast<std::size_t>(got));
        const auto parsed = firstAnswer(answer);
        EXPECT_EQ(parsed.status, *c.status);
        EXPECT_EQ(errorMessage(parsed), "No serving thread was free to take the request up; try again shortly");
    }
}

}  // namespace busy_test
