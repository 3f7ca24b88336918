// "welmora serve": the banner, serving the vault over the API until SIGTERM or SIGINT, the exit
// statuses, and a port that cannot be had.
#include "cli/serve_command.hpp"
#include "server/http_connection.hpp"

#include "support/fake_secret_service.hpp"
#include "support/loaded_libraries.hpp"
#include "support/temp_dir.hpp"
#include "support/local_server.hpp"
#include "support/process_sockets.hpp"
#include "support/free_port.hpp"
#include "support/raw_http.hpp"
#include "support/welmora_run.hpp"

#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <functional>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <fstream>
#include <sys/resource.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <thread>
#include <poll.h>
#include <atomic>
#include <sys/wait.h>
#include <spawn.h>

namespace fs = std::filesystem;
using welmora::testing::BackgroundWelmora;
using welmora::testing::TempDir;

namespace welmora::WelmoraCLI {
namespace {

TEST(ServeOptions, ReadsVaultAndPort) {
    EXPECT_EQ(parseServeOptions({"/v", "--port", "9000"}).port, 9000);
    EXPECT_EQ(parseServeOptions({"/v", "--port", "nine"}).port, 51234);
    EXPECT_EQ(parseServeOptions({"/v", "--port"}).port, 51234);
    EXPECT_EQ(parseServeOptions({"/v"}).vault, fs::path("/v"));
    EXPECT_EQ(parseServeOptions({"/v", "--port", "70000"}).port, 70000);  // refused when binding
    EXPECT_THROW(parseServeOptions({"/v", "--verbose"}), UsageError);
}

class ServeCommand : public ::testing::Test {
protected:
    TempDir dir;
    fs::path vault = dir / "vault";
    void SetUp() override { dir.write("vault/Projects/a.md", "---\ntitle: A\n---\nalpha\n"); }
};

// The "Max open files" soft and hard limits of a running process.
static std::pair<std::string, std::string> descriptorLimits(int pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(limits, line)) {
        if (!line.starts_with("Max open files")) continue;
        std::istringstream fields(line.substr(std::string_view("Max open files").size()));
        std::string soft, hard;
        fields >> soft >> hard;
        return {soft, hard};
    }
    return {};
}

TEST_F(ServeCommand, ServesUntilSignalledAndExitsZero) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(signal);
        // Started with a soft descriptor limit below the hard one, serve raises it to the hard
        // one: held connections must not run it out of descriptors at a thousand.
        rlimit ours{};
        ::getrlimit(RLIMIT_NOFILE, &ours);
        rlimit lowered = ours;
        lowered.rlim_cur = std::min<rlim_t>(ours.rlim_max, 256);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        int port = 0;
        auto started = welmora::testing::startListening({"serve", vault.string()}, dir / ("home" + std::to_string(signal)),
                                                        {"WELMORA_API_KEY=test-key"}, port);
        BackgroundWelmora& serve = *started;
        ::setrlimit(RLIMIT_NOFILE, &ours);
        const std::string banner = "Welmora serving " + vault.string() + "\n  REST: http://127.0.0.1:" + std::to_string(port) +
                                   "/api/v1\n  API key: test-key\n";
        ASSERT_TRUE(serve.waitForError(banner)) << serve.errorOutput();
        ASSERT_TRUE(serve.waitForListener(port)) << serve.errorOutput();
        const auto [soft, hard] = descriptorLimits(serve.pid());
        EXPECT_FALSE(hard.empty());
        EXPECT_EQ(soft, hard);
        httplib::Client client("127.0.0.1", port);
        welmora::testing::patient(client);
        auto health = client.Get("/health");
        ASSERT_TRUE(health);
        EXPECT_EQ(health->body, "ok");
        auto note = client.Get("/api/v1/notes/Projects/a.md", {{"Authorization", "Bearer test-key"}});
        ASSERT_TRUE(note);
        EXPECT_EQ(note->status, 200);
        EXPECT_EQ(client.Get("/api/v1/notes/Projects/a.md", {{"Authorization", "Bearer other"}})->status, 401);
        // Without an edit journal the agent-edits list is empty.
        EXPECT_EQ(client.Get("/api/v1/agent-edits", {{"Authorization", "Bearer test-key"}})->body,
                  R"({"items":[],"limit":0,"offset":0,"total":0})");
        // The API answers HEAD on its health check only, and sends its JSON whole whatever
        // Range asks.
        const auto head = welmora::testing::firstAnswer(welmora::testing::roundTrip(port, "HEAD /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.body, "");
        EXPECT_EQ(welmora::testing::firstAnswer(welmora::testing::roundTrip(port, "HEAD /api/v1/vault HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")).status,
                  404);
        const auto ranged = welmora::testing::firstAnswer(welmora::testing::roundTrip(
            port, "GET /api/v1/vault HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer test-key\r\nRange: bytes=0-9\r\n\r\n"));
        EXPECT_EQ(ranged.status, 200);
        EXPECT_NO_THROW(nlohmann::json::parse(ranged.body));

        serve.signal(signal);
        EXPECT_EQ(serve.wait(), 0);
        EXPECT_EQ(serve.errorOutput(), banner);  // a normal stop prints nothing more
    }
}

// Sends `request` on a connection that stays open and reads its one answer.
static welmora::testing::Answer exchangeOn(int fd, const std::string& request) {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string raw;
    while (!welmora::testing::responseLength(raw)) {
        char bytes[65536];
        const ssize_t got = ::recv(fd, bytes, sizeof bytes, 0);
        if (got <= 0) break;
        raw.append(bytes, static_cast<std::size_t>(got));
    }
    return welmora::testing::firstAnswer(raw);
}

// The descriptors a process holds open now.
static std::set<int> openDescriptors(int pid) {
    std::set<int> open;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) open.insert(std::stoi(entry.path().filename()));
    return open;
}

// Whether `holds` answers true within a minute, asked every few milliseconds: for what a
// server does on its own time, which no answer tells the test.
static bool eventually(const std::function<bool()>& holds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!holds()) {
        if (std::chrono::steady_clock::now() >= deadline) return holds();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The connections of `clients` that their server has ended (the client reads their end,
// or an answer refusing it).
static std::size_t endedByServer(const std::vector<int>& clients) {
    std::size_t ended = 0;
    for (int fd : clients) {
        pollfd ready{fd, POLLIN | POLLRDHUP, 0};
        ended += ::poll(&ready, 1, 0) == 1;
    }
    return ended;
}

// The connections the server at `pid` holds, and of them those whose bytes it has all read.
static std::pair<std::size_t, std::size_t> heldByServer(int pid) {
    std::size_t held = 0, read = 0;
    for (const auto& socket : welmora::testing::tcpSocketsOf(pid)) {
        if (!socket.connected) continue;
        ++held;
        read += socket.unreadBytes == 0;
    }
    return {held, read};
}

// A connection to `port`, tried while the server starts (its banner comes before it listens);
// -1 when nothing listens there within a minute.
static int connectWhenListening(int port) {
    for (int i = 0; i < 600; ++i) {
        const int fd = welmora::testing::connectTo("127.0.0.1", port);
        if (fd >= 0) return fd;
        usleep(100000);
    }
    return -1;
}

// Whether the server at `pid` has taken every connection of `clients` and read what each sent:
// each is one it holds, all read, or one it ended.
static bool tookEveryClient(int pid, const std::vector<int>& clients) {
    const auto [held, read] = heldByServer(pid);
    return held == read && held + endedByServer(clients) == clients.size();
}

// The lowest descriptor number a process has free: with its limit there, every open fails.
static rlim_t lowestFreeDescriptor(int pid) {
    const std::set<int> open = openDescriptors(pid);
    rlim_t free = 0;
    while (open.contains(static_cast<int>(free))) ++free;
    return free;
}

// Waits until a server has kept its indexes aside (once the vault is read, on a thread of its
// own) and the descriptors it held for that are closed: then nothing opens or closes files but
// the requests a test sends (a descriptor closed after the limit is lowered would free a number).
// Whether it did within ten seconds.
static bool waitUntilSettled(const BackgroundWelmora& serve, const fs::path& home) {
    const fs::path indexes = home / "cache/welmora/indexes";
    const auto kept = [&] {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(indexes, error))
            if (fs::exists(entry.path() / "notes")) return true;
        return false;
    };
    for (int i = 0; i < 500 && !kept(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!kept()) return false;
    for (rlim_t last = lowestFreeDescriptor(serve.pid()), steady = 0; steady < 5; ++steady) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        const rlim_t now = lowestFreeDescriptor(serve.pid());
        if (now != last) steady = 0;
        last = now;
    }
    return true;
}

TEST_F(ServeCommand, OutOfDescriptorsANoteReadSaysSoAndIsNeverInvalidOrMissing) {
    // The server's soft descriptor limit is lowered to what it holds now, so that every file it
    // opens fails for want of a descriptor: note reads on a connection already open say that
    // the vault cannot be read just now (503), where they would have been told the path is
    // invalid, and read the notes again once descriptors are back.
    if (welmora::testing::programsSanitized()) {
        // The sanitizers' check of an object's type tests its memory through a pipe, which needs
        // the descriptors this test takes away (kit/support's tests take them from their own
        // process around calls that need no such check).
        GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own; run against the optimized programs";
    }
    int port = 0;
    auto started = welmora::testing::startListening({"serve", vault.string()}, dir / "home", {"WELMORA_API_KEY=test-key"}, port);
    BackgroundWelmora& serve = *started;
    ASSERT_TRUE(serve.waitForListener(port)) << serve.errorOutput();
    const int fd = welmora::testing::connectTo("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    const std::string key = "Host: x\r\nAuthorization: Bearer test-key\r\n";
    const auto read = [&](const std::string& path) { return exchangeOn(fd, "GET /api/v1/notes/" + path + " HTTP/1.1\r\n" + key + "\r\n"); };
    const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read_note","arguments":{"path":"Projects/a.md"}}})";
    const auto mcp = [&] {
        return exchangeOn(fd, "POST /mcp HTTP/1.1\r\n" + key + "Content-Type: application/json\r\nContent-Length: " + std::to_string(call.size()) +
                                  "\r\n\r\n" + call);
    };
    ASSERT_EQ(read("Projects/a.md").status, 200);
    ASSERT_TRUE(waitUntilSettled(serve, dir / "home"));

    rlimit before{};
    ASSERT_EQ(::prlimit(serve.pid(), RLIMIT_NOFILE, nullptr, &before), 0);
    rlimit none = before;
    none.rlim_cur = lowestFreeDescriptor(serve.pid());
    ASSERT_EQ(::prlimit(serve.pid(), RLIMIT_NOFILE, &none, nullptr), 0);
    const std::string shortage = "The vault cannot be read just now: the server is out of file descriptors or memory; try again shortly";
    for (const std::string path : {"Projects/a.md", "Projects/missing.md"}) {
        SCOPED_TRACE(path);
        const auto answer = read(path);
        EXPECT_EQ(answer.status, 503);
        EXPECT_EQ(nlohmann::json::parse(answer.body)["error"]["message"], shortage);
    }
    const auto tool = nlohmann::json::parse(mcp().body)["result"];
    EXPECT_EQ(tool["isError"], true);
    EXPECT_EQ(tool["content"][0]["text"], shortage);

    ASSERT_EQ(::prlimit(serve.pid(), RLIMIT_NOFILE, &before, nullptr), 0);
    const auto again = read("Projects/a.md");
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(nlohmann::json::parse(again.body)["content"], "---\ntitle: A\n---\nalpha\n");
    EXPECT_EQ(read("Projects/missing.md").status, 404);
    EXPECT_EQ(nlohmann::json::parse(mcp().body)["result"]["isError"], false);
    ::close(fd);
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.wait(), 0) << serve.errorOutput();
}

// Short of descriptors (its limit lowered while it runs, clients appending and reading at once),
// the server answers each write as what it did: every append over REST or MCP answered as made is
// in the note once, with the note as written in its answer, and every one answered as failed is
// not in it at all. The build before answered appends it had made with 500 (the folder's flush
// after the rename) or 503 (the note read back for the answer), so that an agent that tried
// again wrote them twice.
TEST_F(ServeCommand, OutOfDescriptorsAWriteIsAnsweredAsWhatItDid) {
    if (welmora::testing::programsSanitized()) {
        // As for reads above: the sanitizers' runtime needs descriptors of its own.
        GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own; run against the optimized programs";
    }
    const int port = welmora::testing::freeLoopbackPort();
    BackgroundWelmora serve({"serve", vault.string(), "--port", std::to_string(port)}, dir / "home", {"WELMORA_API_KEY=test-key"});
    ASSERT_TRUE(serve.waitForError("API key: test-key")) << serve.errorOutput();
    const std::string key = "Host: x\r\nAuthorization: Bearer test-key\r\n";
    // One request on a kept connection; whether its answer ends the connection.
    const auto send = [&](int fd, const std::string& method, const std::string& target, const std::string& body, bool* closing = nullptr) {
        auto answer = exchangeOn(fd, method + " " + target + " HTTP/1.1\r\n" + key + "Content-Type: application/json\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\n\r\n" + body);
        if (closing) *closing = answer.status == 0 || answer.header("connection").value_or("") == "close";
        return answer;
    };

    // One append over REST or MCP: whether it was answered as made, and the note its answer
    // gives (or the line, when the answer says the note was written without its record).
    struct Sent {
        std::string line;
        bool made = false;
        std::string answered;
    };
    const auto append = [&](int fd, const std::string& line, bool overMCP, bool& closing) -> std::optional<Sent> {
        const std::string text = nlohmann::json(line).dump();
        const auto recordOf = [&](const std::string& body) {
            const nlohmann::json record = nlohmann::json::parse(body, nullptr, false);
            if (!record.is_object()) return std::string();
            return record.value("content", record.value("written", false) ? line : std::string());
        };
        if (!overMCP) {
            const auto answer = send(fd, "PUT", "/api/v1/notes/log.md", R"({"mode":"append","content":)" + text + "}", &closing);
            if (answer.status == 0) return std::nullopt;
            const bool made = answer.status / 100 == 2;
            return Sent{line, made, made ? recordOf(answer.body) : ""};
        }
        const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"write_note","arguments":)"
                                 R"({"path":"log.md","mode":"append","content":)" + text + "}}}";
        const auto answer = send(fd, "POST", "/mcp", call, &closing);
        if (answer.status == 0) return std::nullopt;
        const nlohmann::json rpc = nlohmann::json::parse(answer.body, nullptr, false);
        const nlohmann::json result = rpc.is_object() ? rpc.value("result", nlohmann::json::object()) : nlohmann::json::object();
        const bool made = answer.status == 200 && result.value("isError", true) == false;
        return Sent{line, made, made ? recordOf(result["content"][0].value("text", "")) : ""};
    };

    constexpr int kWriters = 6;
    constexpr int kReaders = 10;
    std::vector<int> connections;
    for (int i = 0; i < kWriters + kReaders; ++i) {
        connections.push_back(connectWhenListening(port));
        ASSERT_GE(connections.back(), 0);
    }
    ASSERT_EQ(send(connections[0], "PUT", "/api/v1/notes/log.md", R"({"content":"start\n","mode":"create"})").status, 200);
    ASSERT_TRUE(waitUntilSettled(serve, dir / "home"));

    rlimit before{};
    ASSERT_EQ(::prlimit(serve.pid(), RLIMIT_NOFILE, nullptr, &before), 0);
    std::vector<Sent> sent;
    std::mutex sentLock;
    std::atomic<int> unanswered = 0;
    int round = 0;
    // The last rounds leave room enough that the readers cannot take every descriptor a write
    // needs, so that some appends are made however the threads interleave on a busy machine.
    for (const rlim_t spare : {0, 1, 2, 3, 4, 5, 6, 8, 1, 2, 3, 4, 1, 2, 3, 4, 16, 32}) {
        ++round;
        rlimit lowered = before;
        lowered.rlim_cur = lowestFreeDescriptor(serve.pid()) + spare;
        ASSERT_EQ(::prlimit(serve.pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);
        std::vector<char> closed(connections.size(), 0);  // one element a thread: no bits shared
        std::vector<std::thread> clients;
        for (std::size_t c = 0; c < connections.size(); ++c) {
            clients.emplace_back([&, c] {
                bool closing = false;
                for (int i = 0; i < 12 && !closing; ++i) {
                    if (c >= static_cast<std::size_t>(kWriters)) {
                        send(connections[c], "GET", "/api/v1/notes/" + std::string(i % 2 ? "log.md" : "Projects/a.md"), "", &closing);
                        continue;
                    }
                    const std::string line = "line " + std::to_string(round) + "-" + std::to_string(c) + "-" + std::to_string(i) + "\n";
                    std::optional<Sent> one = append(connections[c], line, (c + i) % 2 == 1, closing);
                    // No answer (the connection went): what the append did is not known.
                    if (!one) {
                        ++unanswered;
                        continue;
                    }
                    std::lock_guard hold(sentLock);
                    sent.push_back(std::move(*one));
                }
                closed[c] = closing;
            });
        }
        for (std::thread& client : clients) client.join();
        ASSERT_EQ(::prlimit(serve.pid(), RLIMIT_NOFILE, &before, nullptr), 0);
        // A connection the server ended is made again, with descriptors back.
        for (std::size_t c = 0; c < connections.size(); ++c) {
            if (!closed[c]) continue;
            ::close(connections[c]);
            connections[c] = connectWhenListening(port);
            ASSERT_GE(connections[c], 0);
        }
    }
    const auto note = send(connections[0], "GET", "/api/v1/notes/log.md", "");
    ASSERT_EQ(note.status, 200) << note.body;
    const std::string text = nlohmann::json::parse(note.body)["content"];
    int made = 0;
    int failed = 0;
    for (const Sent& one : sent) {
        SCOPED_TRACE(one.line);
        const std::size_t at = text.find(one.line);
        if (one.made) {
            ++made;
            EXPECT_NE(at, std::string::npos) << "answered as made, and not written";
            if (at != std::string::npos) {
                EXPECT_EQ(text.find(one.line, at + 1), std::string::npos) << "written twice";
            }
            EXPECT_NE(one.answered.find(one.line), std::string::npos) << "the answer is not the note as written: " << one.answered;
        } else {
            ++failed;
            EXPECT_EQ(at, std::string::npos) << "answered as failed, and written";
        }
    }
    EXPECT_GT(made, 0);
    EXPECT_GT(failed, 0);
    EXPECT_LE(unanswered.load(), 3);
    for (const int fd : connections) ::close(fd);
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.wait(), 0) << serve.errorOutput();
}

// Short of descriptors (its limit lowered for each move, by a few more or fewer), a note that an
// agent moves again and again keeps every link rewrite it owes: each move is made, or refused
// with the note where it was, and once serve starts again every note that linked to the note
// links to its last name, and serve tells of moves to that name only. The build before lost the
// links for good once a third move removed the record that led the way from an earlier name (it
// then said it finished the move to a place the note had left).
TEST_F(ServeCommand, OutOfDescriptorsANoteMovedAgainAndAgainKeepsItsLinks) {
    if (welmora::testing::programsSanitized()) {
        // As for reads above: the sanitizers' runtime needs descriptors of its own.
        GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own; run against the optimized programs";
    }
    dir.write("vault/t.md", "# T\n");
    dir.write("vault/notes/x.md", "see [[t]] and [[t#T|the top]]\n");
    dir.write("vault/y.md", "[[t]]\n");
    dir.write("vault/w.md", "[[w]]\n");
    int port = 0;
    const std::vector<std::string> environment{"WELMORA_API_KEY=test-key"};
    auto started = welmora::testing::startListening({"serve", vault.string()}, dir / "home", environment, port);
    ASSERT_TRUE(started->waitForListener(port)) << started->errorOutput();
    int fd = connectWhenListening(port);
    ASSERT_GE(fd, 0);
    const auto move = [&](const std::string& from, const std::string& to) {
        const std::string body = nlohmann::json{{"from", from}, {"to", to}}.dump();
        return exchangeOn(fd, "POST /api/v1/move HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer test-key\r\n"
                              "Content-Type: application/json\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body);
    };
    // Every answer's kind met once while descriptors last: a move that rewrites a link.
    const auto warm = move("w.md", "w2.md");
    ASSERT_EQ(warm.status, 200) << warm.body;
    ASSERT_TRUE(waitUntilSettled(*started, dir / "home"));

    rlimit before{};
    ASSERT_EQ(::prlimit(started->pid(), RLIMIT_NOFILE, nullptr, &before), 0);
    std::string at = "t.md";
    int moved = 0;
    int refused = 0;
    // Two or three moves a few descriptors short (the later ones a little less short, as the
    // records kept meanwhile take descriptors too), then one with room.
    std::vector<rlim_t> spares;
    for (rlim_t first = 1; first < 6; ++first) {
        for (rlim_t second = first; second < first + 3; ++second) {
            spares.insert(spares.end(), {first, second, 64});
            spares.insert(spares.end(), {first, second, second + 1, 64});
        }
    }
    for (std::size_t m = 0; m < spares.size(); ++m) {
        SCOPED_TRACE(::testing::Message() << "move " << m + 1 << ", " << spares[m] << " to spare");
        rlimit lowered = before;
        lowered.rlim_cur = lowestFreeDescriptor(started->pid()) + spares[m];
        ASSERT_EQ(::prlimit(started->pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);
        const std::string to = (m % 2 == 0 ? "" : "box/") + ("n" + std::to_string(m + 1)) + ".md";
        const auto answer = move(at, to);
        ASSERT_EQ(::prlimit(started->pid(), RLIMIT_NOFILE, &before, nullptr), 0);
        if (answer.status == 200) {
            ++moved;
            at = to;
        } else {
            ASSERT_EQ(answer.status, 503) << answer.body;
            EXPECT_TRUE(fs::exists(vault / at));
            EXPECT_FALSE(fs::exists(vault / to));
            ++refused;
        }
        if (answer.status == 0 || answer.header("connection").value_or("") == "close") {
            ::close(fd);
            fd = connectWhenListening(port);
            ASSERT_GE(fd, 0);
        }
    }
    ::close(fd);
    EXPECT_GE(moved, 10);
    EXPECT_GT(refused, 0);
    started->signal(SIGTERM);
    ASSERT_EQ(started->wait(), 0) << started->errorOutput();

    // The next start finishes what the moves left, towards the note's last place.
    const std::string name = fs::path(at).stem().string();
    auto again = welmora::testing::startListening({"serve", vault.string()}, dir / "home", environment, port);
    ASSERT_TRUE(again->waitForError("API key: test-key\n")) << again->errorOutput();
    ASSERT_TRUE(again->waitForListener(port)) << again->errorOutput();
    EXPECT_EQ(dir.read("vault/notes/x.md"), "see [[" + name + "]] and [[" + name + "#T|the top]]\n") << again->errorOutput();
    EXPECT_EQ(dir.read("vault/y.md"), "[[" + name + "]]\n");
    EXPECT_FALSE(fs::exists(vault / ".welmora-moves")) << again->errorOutput();
    std::istringstream told(again->errorOutput());
    for (std::string line; std::getline(told, line);) {
        if (line.starts_with("Finished the interrupted move")) {
            EXPECT_NE(line.find(" to " + at + ": "), std::string::npos) << line;
        }
    }
    again->signal(SIGTERM);
    EXPECT_EQ(again->wait(), 0) << again->errorOutput();
}

// Short of descriptors (its limit lowered to a few above what it holds), the server takes in a
// storm of agents that move, append to and read notes, each request on a new connection sent
// whole as soon as it connects: every one is answered with a status line (a 503 when the vault
// cannot be read just then), none closed bare. The build before made room for a client waiting
// to be accepted by ending the connection idle longest, which was one just accepted whose
// request was on its way: thousands of requests sent whole were closed without a word.
TEST_F(ServeCommand, OutOfDescriptorsNoRequestSentWholeIsClosedWithoutAnAnswer) {
    if (welmora::testing::programsSanitized()) {
        // As for reads above: the sanitizers' runtime needs descriptors of its own.
        GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own; run against the optimized programs";
    }
    for (int i = 0; i < 4; ++i) dir.write("vault/moving/m" + std::to_string(i) + ".md", "# m" + std::to_string(i) + "\n");
    int port = 0;
    auto started = welmora::testing::startListening({"serve", vault.string()}, dir / "home", {"WELMORA_API_KEY=test-key"}, port);
    BackgroundWelmora& serve = *started;
    ASSERT_TRUE(serve.waitForListener(port)) << serve.errorOutput();
    ASSERT_TRUE(waitUntilSettled(serve, dir / "home"));
    const std::string key = "Host: x\r\nAuthorization: Bearer test-key\r\nConnection: close\r\n";
    const auto request = [&](const std::string& method, const std::string& target, const std::string& body) {
        return method + " " + target + " HTTP/1.1\r\n" + key + "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    };
    // One request on a new connection: whether it was sent whole, and whether a status line
    // came or the connection ended without one (neither: no answer within a minute).
    struct Outcome {
        bool sentWhole = false;
        bool answered = false;
        bool closedBare = false;
    };
    const auto ask = [&](const std::string& bytes) {
        Outcome outcome;
        const int fd = welmora::testing::connectTo("127.0.0.1", port);
        if (fd < 0) return outcome;
        const timeval patience{60, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        outcome.sentWhole = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
        std::string raw;
        while (raw.size() < 12) {
            char some[4096];
            const ssize_t got = ::recv(fd, some, sizeof some, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (got <= 0) {
                outcome.closedBare = true;
                break;
            }
            raw.append(some, static_cast<std::size_t>(got));
        }
        outcome.answered = raw.starts_with("HTTP/1.1 ") && raw.size() >= 12;
        if (outcome.answered) outcome.closedBare = false;
        ::close(fd);
        return outcome;
    };

    rlimit before{};
    ASSERT_EQ(::prlimit(serve.pid(), RLIMIT_NOFILE, nullptr, &before), 0);
    std::atomic<int> sent = 0;
    std::atomic<int> bare = 0;
    std::atomic<int> unanswered = 0;
    // With no descriptor at all left the server can take no one in (they wait), so each round
    // leaves it one or more.
    for (const rlim_t spare : {1, 2, 3, 4, 6, 8, 1, 2, 4, 12}) {
        rlimit lowered = before;
        lowered.rlim_cur = lowestFreeDescriptor(serve.pid()) + spare;
        ASSERT_EQ(::prlimit(serve.pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);
        std::vector<std::thread> agents;
        for (int a = 0; a < 12; ++a) {
            agents.emplace_back([&, a] {
                for (int i = 0; i < 10; ++i) {
                    std::string bytes;
                    const std::string n = std::to_string(a % 4);
                    if (a < 4) {
                        // Movers take their note back and forth.
                        const std::string here = "moving/m" + n + ".md", there = "moved/m" + n + ".md";
                        bytes = request("POST", "/api/v1/move",
                                        "{\"from\":\"" + (i % 2 ? there : here) + "\",\"to\":\"" + (i % 2 ? here : there) + "\"}");
                    } else if (a < 8) {
                        bytes = request("PUT", "/api/v1/notes/logs/log" + n + ".md",
                                        "{\"mode\":\"append\",\"content\":\"line " + std::to_string(i) + "\\n\"}");
                    } else {
                        bytes = request("GET", "/api/v1/notes/" + std::string(i % 2 ? "Projects/a.md" : "logs/log" + n + ".md"), "");
                    }
                    const Outcome outcome = ask(bytes);
                    if (!outcome.sentWhole) continue;
                    ++sent;
                    if (outcome.closedBare) ++bare;
                    if (!outcome.answered && !outcome.closedBare) ++unanswered;
                }
            });
        }
        for (std::thread& agent : agents) agent.join();
        ASSERT_EQ(::prlimit(serve.pid(), RLIMIT_NOFILE, &before, nullptr), 0);
    }
    EXPECT_GT(sent.load(), 1000);
    EXPECT_EQ(bare.load(), 0) << "of " << sent.load() << " requests sent whole";
    EXPECT_EQ(unanswered.load(), 0) << "of " << sent.load() << " requests sent whole";
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.wait(), 0) << serve.errorOutput();
}

// A record of an interrupted move that cannot be read is kept aside, and serve says so when it
// starts: which record, and where it is kept.
TEST_F(ServeCommand, SaysWhichRecordOfAnInterruptedMoveCouldNotBeRead) {
    dir.write("vault/.welmora-moves/5E6F.json", "{\"from\": ");
    const int port = welmora::testing::freeLoopbackPort();
    BackgroundWelmora serve({"serve", vault.string(), "--port", std::to_string(port)}, dir / "home", {"WELMORA_API_KEY=k"});
    ASSERT_TRUE(serve.waitForError("API key: k\n")) << serve.errorOutput();
    EXPECT_NE(serve.errorOutput().find("The record of an interrupted move, .welmora-moves/5E6F.json, could not be read, so the links it was "
                                       "to update were left as they are; it is kept as .welmora-moves/5E6F.json.unreadable\n"),
              std::string::npos)
        << serve.errorOutput();
    EXPECT_EQ(dir.read("vault/.welmora-moves/5E6F.json.unreadable"), "{\"from\": ");
    // Signalled once it listens, when its handling of the signal is in place.
    const int listening = connectWhenListening(port);
    ASSERT_GE(listening, 0);
    ::close(listening);
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.wait(), 0) << serve.errorOutput();
}

TEST_F(ServeCommand, HeldConnectionsLeaveDescriptorsForTheVault) {
    // Under a hard limit of 256 descriptors, 300 clients that connect and send nothing do not
    // take the descriptors the server needs to read notes: connections stop short of the limit,
    // and a client with a key is still served.
    if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "prlimit (util-linux) is not installed";
    int port = 0;
    auto started = welmora::testing::startListening({"serve", vault.string()}, dir / "home", {"WELMORA_API_KEY=test-key"}, port,
                                                    {"/usr/bin/prlimit", "--nofile=256:256"});
    BackgroundWelmora& serve = *started;
    ASSERT_TRUE(serve.waitForListener(port)) << serve.errorOutput();
    std::vector<int> idle;
    for (int i = 0; i < 300; ++i) {
        const int fd = welmora::testing::connectTo("127.0.0.1", port);
        ASSERT_GE(fd, 0) << i;
        idle.push_back(fd);
    }
    // Once the server has taken every client (holding it, or ending an idle one to make room),
    // it is at its most.
    ASSERT_TRUE(eventually([&] { return tookEveryClient(serve.pid(), idle); }))
        << heldByServer(serve.pid()).first << " held, " << endedByServer(idle) << " ended";
    EXPECT_LE(openDescriptors(serve.pid()).size(), 256u - 32u);
    for (int i = 0; i < 3; ++i) {
        const auto note = welmora::testing::firstAnswer(welmora::testing::roundTrip(
            port, "GET /api/v1/notes/Projects/a.md HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer test-key\r\nConnection: close\r\n\r\n"));
        EXPECT_EQ(note.status, 200) << note.body;
    }
    for (int fd : idle) ::close(fd);
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.wait(), 0);
}

// The resident memory of a process, in MB.
static double residentMB(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) return std::atof(line.c_str() + 6) / 1024.0;
    }
    return 0;
}

// The client connections the server at `pid` still has open, in any state: one its client closed
// stays open on the server's side until the server has ended it too.
static std::size_t clientSocketsOf(int pid) {
    std::size_t open = 0;
    for (const auto& socket : welmora::testing::tcpSocketsOf(pid)) open += !socket.listening;
    return open;
}

// A note write that its client leaves unfinished: its head and 28 KB of the megabyte of body it
// announces. The server keeps such a body for a minute of silence (a head only for 5 s), so what
// the clients hold stays held however slowly a busy machine runs the test.
static const std::string& unfinishedWrite() {
    static const std::string request =
        "PUT /api/v1/notes/Fill.md HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer test-key\r\nContent-Length: 1000000\r\n\r\n" +
        std::string(28 * 1024, 'v');
    return request;
}

// Connects `count` more clients to `port` that each send an unfinished write, adding them to
// `clients`, and waits until the server at `pid` holds every client and has read what each sent
// (or has ended one instead: the caller looks at endedByServer).
static void holdUnfinishedWrites(int pid, int port, std::size_t count, std::vector<int>& clients) {
    for (std::size_t i = 0; i < count; ++i) {
        const int fd = welmora::testing::connectTo("127.0.0.1", port);
        if (fd < 0) break;
        ::send(fd, unfinishedWrite().data(), unfinishedWrite().size(), MSG_NOSIGNAL);
        clients.push_back(fd);
    }
    eventually([&] {
        const auto [taken, read] = heldByServer(pid);
        return (taken == clients.size() && read == taken) || endedByServer(clients) > 0;
    });
}

// Raises this process's soft descriptor limit to its hard one, for the hundreds of clients a test
// holds; answers the limits as they were, to be put back.
static rlimit raiseDescriptorLimit() {
    rlimit ours{};
    ::getrlimit(RLIMIT_NOFILE, &ours);
    rlimit raised = ours;
    raised.rlim_cur = ours.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &raised);
    return ours;
}

TEST_F(ServeCommand, MemoryHeldByClientsGoesBackOnceTheyCloseEvenWhileOneStays) {
    // 700 clients each send a note write's head and 28 KB of its body, and not the rest; all but
    // the last then close. What they held goes back to the system within moments, although the
    // last one still holds its write (memory went back only once nothing at all was held).
    if (welmora::testing::programsSanitized()) GTEST_SKIP() << "the sanitizers' allocator keeps freed memory its own way";
    const rlimit ours = raiseDescriptorLimit();
    int port = 0;
    auto started = welmora::testing::startListening({"serve", vault.string()}, dir / "home", {"WELMORA_API_KEY=test-key"}, port);
    BackgroundWelmora& serve = *started;
    ASSERT_TRUE(serve.waitForListener(port)) << serve.errorOutput();
    const int first = welmora::testing::connectTo("127.0.0.1", port);
    ASSERT_GE(first, 0);
    ::close(first);
    // Measured once the server has ended its first client.
    ASSERT_TRUE(eventually([&] { return clientSocketsOf(serve.pid()) == 0; }));
    const double before = residentMB(serve.pid());
    // At its height once the server holds every client and has read what each sent. (A client it
    // ended instead would be one whose body paused for longer than the minute a body may pause.)
    std::vector<int> held;
    holdUnfinishedWrites(serve.pid(), port, 700, held);
    const double height = residentMB(serve.pid());
    const std::size_t heldAtHeight = heldByServer(serve.pid()).first;
    ASSERT_EQ(endedByServer(held), 0u) << "clients ended before all were held";
    for (std::size_t i = 0; i + 1 < held.size(); ++i) ::close(held[i]);
    // Once the server has ended those connections, what they held goes back to the system.
    ASSERT_TRUE(eventually([&] { return clientSocketsOf(serve.pid()) <= 1; }));
    double after = residentMB(serve.pid());
    eventually([&] { return (after = residentMB(serve.pid())) - before < (height - before) / 3; });
    // The last client held its write all along.
    EXPECT_EQ(endedByServer({held.back()}), 0u) << "the last client was ended before memory went back";
    ::close(held.back());
    ::setrlimit(RLIMIT_NOFILE, &ours);
    ASSERT_GT(height - before, 10.0) << "the writes were not held: " << before << " MB, then " << height << " MB with "
                                     << heldAtHeight << " of " << held.size() << " clients held";
    EXPECT_LT(after - before, (height - before) / 3) << before << " MB, " << height << " MB with the writes, " << after << " MB after";
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.wait(), 0);
}

// Clients let go of what they held in two bursts: the first more than memory is handed back for
// (HTTPMemoryBudget::trimAfter), which it is, in the middle of the burst; the second, with what the
// first left over, less. That goes back too, once the clients have stopped letting go (it stayed
// with the allocator for as long as the server had nothing more to let go of).
TEST_F(ServeCommand, MemoryLetGoOfAfterAHandBackGoesBackOnceClientsStop) {
    if (welmora::testing::programsSanitized()) GTEST_SKIP() << "the sanitizers' allocator keeps freed memory its own way";
    const rlimit ours = raiseDescriptorLimit();
    // The server's threads share one arena of the allocator, so that the writes lie in it in the
    // order their clients came: the second burst's below the client that stays, where only a
    // hand-back returns them (freed at the top of an arena, the allocator returns them itself).
    int port = 0;
    auto started = welmora::testing::startListening({"serve", vault.string()}, dir / "home",
                                                    {"WELMORA_API_KEY=test-key", "GLIBC_TUNABLES=glibc.malloc.arena_max=1"}, port);
    BackgroundWelmora& serve = *started;
    ASSERT_TRUE(serve.waitForListener(port)) << serve.errorOutput();
    const int first = welmora::testing::connectTo("127.0.0.1", port);
    ASSERT_GE(first, 0);
    ::close(first);
    ASSERT_TRUE(eventually([&] { return clientSocketsOf(serve.pid()) == 0; }));
    const double before = residentMB(serve.pid());
    // A hundred clients tell what one holds. The second burst's clients come first (0.6 times
    // trimAfter), then one that stays, then the first burst's (1.2 times trimAfter).
    const double trimAfter = static_cast<double>(HTTPMemoryBudget::trimAfter) / (1024 * 1024);
    std::vector<int> held;
    holdUnfinishedWrites(serve.pid(), port, 100, held);
    ASSERT_EQ(endedByServer(held), 0u) << "clients ended before all were held";
    const double perClient = (residentMB(serve.pid()) - before) / static_cast<double>(held.size());
    ASSERT_GT(perClient, 0.02) << "the writes were not held";
    const auto secondBurst = std::max(held.size(), static_cast<std::size_t>(0.6 * trimAfter / perClient));
    holdUnfinishedWrites(serve.pid(), port, secondBurst - held.size(), held);
    holdUnfinishedWrites(serve.pid(), port, 1, held);
    holdUnfinishedWrites(serve.pid(), port, static_cast<std::size_t>(1.2 * trimAfter / perClient) + 1, held);
    ASSERT_EQ(endedByServer(held), 0u) << "clients ended before all were held";
    const double height = residentMB(serve.pid());

    // The first burst: memory is handed back.
    for (std::size_t i = secondBurst + 1; i < held.size(); ++i) ::close(held[i]);
    ASSERT_TRUE(eventually([&] { return clientSocketsOf(serve.pid()) <= secondBurst + 1; }));
    ASSERT_TRUE(eventually([&] { return residentMB(serve.pid()) < height - trimAfter / 2; }))
        << "nothing went back after the first burst: " << before << " MB, " << height << " MB with the writes, "
        << residentMB(serve.pid()) << " MB after";
    // The second.
    for (std::size_t i = 0; i < secondBurst; ++i) ::close(held[i]);
    ASSERT_TRUE(eventually([&] { return clientSocketsOf(serve.pid()) <= 1; }));
    double after = residentMB(serve.pid());
    eventually([&] { return (after = residentMB(serve.pid())) - before < (height - before) / 4; });
    EXPECT_EQ(endedByServer({held[secondBurst]}), 0u) << "the client that stays was ended before memory went back";
    ::close(held[secondBurst]);
    ::setrlimit(RLIMIT_NOFILE, &ours);
    EXPECT_LT(after - before, (height - before) / 4) << before << " MB, " << height << " MB with the writes of " << held.size()
                                                     << " clients, " << after << " MB after both bursts";
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.wait(), 0);
}

TEST_F(ServeCommand, ATakenPortIsReportedAndFails) {
    int port = 0;
    auto started = welmora::testing::startListening({"serve", vault.string()}, dir / "home1", {"WELMORA_API_KEY=k"}, port);
    BackgroundWelmora& first = *started;
    ASSERT_TRUE(first.waitForListener(port)) << first.errorOutput();
    httplib::Client client("127.0.0.1", port);
    welmora::testing::patient(client);

    BackgroundWelmora second({"serve", vault.string(), "--port", std::to_string(port)}, dir / "home2", {"WELMORA_API_KEY=k"});
    EXPECT_EQ(second.wait(), 1);
    EXPECT_NE(second.errorOutput().find("API key: k\nserver stopped: "), std::string::npos) << second.errorOutput();

    BackgroundWelmora outOfRange({"serve", vault.string(), "--port", "70000"}, dir / "home3", {"WELMORA_API_KEY=k"});
    EXPECT_EQ(outOfRange.wait(), 1);
    EXPECT_NE(outOfRange.errorOutput().find("server stopped: "), std::string::npos);

    // The first server still answers.
    EXPECT_EQ(client.Get("/health")->status, 200);
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(), 0);
}

// The indexes are kept in the user's cache folder (a folder of the user's alone, one per vault)
// when serving ends, and the next start takes them, reading again the note changed meanwhile.
TEST_F(ServeCommand, KeepsItsIndexesForTheNextStart) {
    auto searchFor = [](int port, const std::string& word) {
        httplib::Client client("127.0.0.1", port);
        welmora::testing::patient(client);
        auto answer = client.Get("/api/v1/search?q=" + word, {{"Authorization", "Bearer k"}});
        std::vector<std::string> paths;
        if (!answer || answer->status != 200) return paths;
        const nlohmann::json found = nlohmann::json::parse(answer->body);
        for (const auto& item : found["items"]) paths.push_back(item["path"]);
        return paths;
    };
    const fs::path indexes = dir / "home/cache/welmora/indexes";
    for (const std::string word : {"alpha", "beta"}) {
        int port = 0;
        auto started = welmora::testing::startListening({"serve", vault.string()}, dir / "home", {"WELMORA_API_KEY=k"}, port);
        BackgroundWelmora& serve = *started;
        ASSERT_TRUE(serve.waitForListener(port)) << serve.errorOutput();
        EXPECT_EQ(searchFor(port, word), std::vector<std::string>{"Projects/a.md"}) << word;
        serve.signal(SIGTERM);
        EXPECT_EQ(serve.wait(), 0);

        std::vector<fs::path> folders;
        for (const auto& entry : fs::directory_iterator(indexes)) folders.push_back(entry.path());
        ASSERT_EQ(folders.size(), 1u);
        EXPECT_EQ(fs::status(folders[0]).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_TRUE(fs::exists(folders[0] / "notes"));
        std::size_t databases = 0;
        for (const auto& entry : fs::directory_iterator(folders[0])) databases += entry.path().filename().native().starts_with("search-");
        EXPECT_EQ(databases, 1u);
        // Changed between the runs.
        usleep(30000);
        dir.write("vault/Projects/a.md", "---\ntitle: A\n---\nbeta\n");
    }
}

namespace {

// Whether every thread of process `pid` is traced (by strace, attached to it): a thread not
// traced yet would make its system calls unhindered.
bool everyThreadTraced(int pid) {
    std::error_code ec;
    std::size_t threads = 0;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        ++threads;
        std::ifstream status(task.path() / "status");
        bool traced = false;
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("TracerPid:")) traced = std::stoi(line.substr(10)) != 0;
        }
        if (!traced) return false;
    }
    return threads > 0;
}

}  // namespace

// The server is killed while a move it was asked for has renamed its note and not yet rewritten
// the links to it (the process held right after its rename by strace, which delays that system
// call's return). The next `serve` of the vault finishes the rewrites before it answers, and
// says so.
TEST_F(ServeCommand, AMoveKilledAfterItsRenameIsFinishedByTheNextStart) {
    const std::optional<std::string> strace = welmora::process::findInPath("strace");
    if (!strace) GTEST_SKIP() << "strace is not installed";
    dir.write("vault/t.md", "# Plan\n");
    dir.write("vault/x.md", "see [[t]] and [[t|the plan]]\n");
    {
        int port = 0;
        auto started = welmora::testing::startListening({"serve", vault.string()}, dir / "home", {"WELMORA_API_KEY=k"}, port);
        BackgroundWelmora& serve = *started;
        ASSERT_TRUE(serve.waitForListener(port)) << serve.errorOutput();
        const std::string tracer = *strace;
        const std::string pid = std::to_string(serve.pid());
        std::vector<char*> argv;
        std::vector<std::string> args = {tracer, "-qq", "-f", "-o", "/dev/null", "-e", "trace=renameat2", "-e",
                                         "inject=renameat2:delay_exit=30000000", "-p", pid};
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_t holder = -1;
        ASSERT_EQ(posix_spawn(&holder, tracer.c_str(), nullptr, nullptr, argv.data(), environ), 0);
        // Every thread attached, or strace gone (it cannot attach to a process here).
        bool attached = false, gone = false;
        for (int i = 0; i < 6000 && !attached && !gone; ++i) {
            attached = everyThreadTraced(serve.pid());
            gone = !attached && ::waitpid(holder, nullptr, WNOHANG) == holder;
            if (!attached && !gone) usleep(10000);
        }
        if (!attached) {
            if (!gone) {
                ::kill(holder, SIGKILL);
                ::waitpid(holder, nullptr, 0);
            }
            GTEST_SKIP() << "strace cannot attach to a process here";
        }
        std::thread move([port] {
            httplib::Client client("127.0.0.1", port);
            client.set_read_timeout(90, 0);
            client.Post("/api/v1/move", {{"Authorization", "Bearer k"}}, R"({"from":"t.md","to":"sub/u.md"})", "application/json");
        });
        bool renamed = false;
        for (int i = 0; i < 3000 && !renamed; ++i) {
            renamed = fs::exists(vault / "sub/u.md");
            if (!renamed) usleep(10000);
        }
        // Killed while held; the tracer then goes, and the held thread dies of the kill before it
        // runs another instruction.
        serve.signal(SIGKILL);
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
        EXPECT_EQ(serve.wait(), 128 + SIGKILL);
        move.join();
        ASSERT_TRUE(renamed);
    }
    EXPECT_FALSE(fs::exists(vault / "t.md"));
    EXPECT_EQ(dir.read("vault/x.md"), "see [[t]] and [[t|the plan]]\n") << "killed before its rewrites";

    int port = welmora::testing::freeLoopbackPort();
    BackgroundWelmora again({"serve", vault.string(), "--port", std::to_string(port)}, dir / "home", {"WELMORA_API_KEY=k"});
    ASSERT_TRUE(again.waitForError("API key: k\n")) << again.errorOutput();
    EXPECT_NE(again.errorOutput().find("Finished the interrupted move of t.md to sub/u.md: 2 links updated\n"), std::string::npos)
        << again.errorOutput();
    EXPECT_EQ(dir.read("vault/x.md"), "see [[u]] and [[u|the plan]]\n");
    // The banner comes before the listener: the backlinks are asked once it listens. Should
    // another process have taken the port meanwhile, a later start answers them.
    std::unique_ptr<BackgroundWelmora> elsewhere;
    BackgroundWelmora* serving = &again;
    if (!again.waitForListener(port)) {
        ASSERT_NE(again.errorOutput().find("server stopped: "), std::string::npos) << again.errorOutput();
        elsewhere = welmora::testing::startListening({"serve", vault.string()}, dir / "home", {"WELMORA_API_KEY=k"}, port);
        serving = elsewhere.get();
        ASSERT_TRUE(serving->waitForListener(port)) << serving->errorOutput();
    }
    httplib::Client client("127.0.0.1", port);
    welmora::testing::patient(client);
    auto backlinks = client.Get("/api/v1/backlinks/sub/u.md", {{"Authorization", "Bearer k"}});
    ASSERT_TRUE(backlinks);
    EXPECT_NE(backlinks->body.find("\"x.md\""), std::string::npos) << backlinks->status << " " << backlinks->body;
    serving->signal(SIGTERM);
    EXPECT_EQ(serving->wait(), 0) << serving->errorOutput();
}

TEST_F(ServeCommand, AFolderThatIsNotThereIsRefused) {
    // A port number typed where the vault goes is the usual way to get here: the folder named
    // "70000" inside the vault does not exist.
    const struct {
        std::vector<std::string> args;
        fs::path folder;
    } cases[] = {
        {{"serve", (dir / "nowhere").string()}, dir / "nowhere"},
        {{"serve", "70000", "--port", "9"}, vault / "70000"},
        {{"serve", (dir / "vault/Projects/a.md").string()}, dir / "vault/Projects/a.md"},
    };
    for (const auto& c : cases) {
        auto run = welmora::testing::runWelmora(c.args, dir / "home", {"WELMORA_API_KEY=k"}, vault);
        EXPECT_EQ(run.exitCode, 1) << c.folder;
        EXPECT_EQ(run.errorOutput, "serve failed: no folder at " + c.folder.string() + "\n");
        EXPECT_EQ(run.output, "");
        EXPECT_FALSE(fs::exists(vault / "70000"));
    }
}

// What came of one request sent on a new connection that the server then closes: the answer's
// status (0: none came whole) and whether the connection ended without a byte of an answer.
struct Exchange {
    int status = 0;
    bool bareClose = false;
};
static Exchange exchangeToClose(int port, const std::string& request) {
    Exchange result;
    const int fd = welmora::testing::connectTo("127.0.0.1", port);
    if (fd < 0) return result;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string raw;
    bool ended = false;
    for (int i = 0; i < 1800 && !ended; ++i) {  // three minutes at most
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        char bytes[65536];
        const ssize_t got = ::recv(fd, bytes, sizeof bytes, 0);
        if (got <= 0) ended = true;
        else raw.append(bytes, static_cast<std::size_t>(got));
    }
    ::close(fd);
    result.bareClose = ended && raw.empty();
    if (welmora::testing::responseLength(raw)) result.status = welmora::testing::firstAnswer(raw).status;
    return result;
}

TEST_F(ServeCommand, ManyWritersAtOnceAreAllAnsweredBesideReads) {
    // 80 agents at once each write a note dense in links, more than the server has serving
    // threads, beside a client that asks /health and reads a note in turn while they write.
    // Every request is answered, none closed without a byte, and every note is written whole.
    // The optimized program's notes are large enough that the writes take longer together than
    // a connection's idle time-out, at which requests no thread had read were closed unanswered;
    // the sanitizer build, many times slower, writes smaller ones.
    const int port = welmora::testing::freeLoopbackPort();
    BackgroundWelmora serve({"serve", vault.string(), "--port", std::to_string(port)}, dir / "home", {"WELMORA_API_KEY=test-key"});
    ASSERT_TRUE(serve.waitForError("API key: test-key")) << serve.errorOutput();
    const int first = connectWhenListening(port);
    ASSERT_GE(first, 0);
    ::close(first);

    constexpr int writers = 80;
    const std::size_t noteBytes = welmora::testing::programsSanitized() ? 16 * 1024 : 160 * 1024;
    const auto noteText = [&](int writer) {
        std::string text = "# Writer " + std::to_string(writer) + "\n";
        for (int i = 0; text.size() < noteBytes; ++i) text += "- [[a]] and [[Projects/a#Part|part]] beside [[missing " + std::to_string(i) + "]]\n";
        return text;
    };
    const auto put = [](const std::string& target, const std::string& body) {
        return "PUT " + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer test-key\r\nConnection: close\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    std::vector<Exchange> writes(writers);
    std::vector<std::thread> threads;
    std::atomic<int> writing = writers;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            writes[w] = exchangeToClose(port, put("/api/v1/notes/writers/w" + std::to_string(w) + ".md",
                                                  nlohmann::json{{"content", noteText(w)}}.dump()));
            --writing;
        });
    }
    std::vector<Exchange> reads;
    while (writing > 0) {
        reads.push_back(exchangeToClose(port, "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
        reads.push_back(exchangeToClose(
            port, "GET /api/v1/notes/Projects/a.md HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer test-key\r\nConnection: close\r\n\r\n"));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a pace, not a wait for anything
    }
    for (std::thread& thread : threads) thread.join();

    for (int w = 0; w < writers; ++w) {
        EXPECT_FALSE(writes[w].bareClose) << "writer " << w;
        EXPECT_EQ(writes[w].status, 200) << "writer " << w;
        EXPECT_EQ(dir.read("vault/writers/w" + std::to_string(w) + ".md"), noteText(w)) << "writer " << w;
    }
    ASSERT_FALSE(reads.empty());
    for (std::size_t i = 0; i < reads.size(); ++i) {
        EXPECT_FALSE(reads[i].bareClose) << "read " << i;
        EXPECT_EQ(reads[i].status, 200) << "read " << i;
    }
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.wait(), 0);
}

// Without a Secret Service, or without a loadable keyring library, the key is made for this run
// only and works; the keyring's library is loaded only to try.
TEST_F(ServeCommand, AKeyThatCannotBeStoredIsEphemeral) {
    struct Case {
        std::string name;
        std::string environment;
        bool keyringLoaded;
    };
    const std::vector<Case> cases = {
        {"no session bus", "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string(), true},
        {"no keyring library",
         welmora::testing::unloadableLibraryEnvironment(dir / "lib", "libsecret-1.so.0"), false},
    };
    for (const auto& c : cases) {
        const fs::path reports = dir / ("ld " + c.name);
        fs::create_directories(reports);
        auto environment = welmora::testing::loaderReportEnvironment(reports);
        environment.insert(environment.end(), {"WELMORA_API_KEY=", c.environment});
        int port = 0;
        auto started = welmora::testing::startListening({"serve", vault.string()}, dir / ("home " + c.name), environment, port);
        BackgroundWelmora& serve = *started;
        ASSERT_TRUE(serve.waitForError(" (ephemeral \u2014 not saved)\n")) << c.name << serve.errorOutput();
        ASSERT_TRUE(serve.waitForListener(port)) << c.name << serve.errorOutput();
        std::string banner = serve.errorOutput();
        std::size_t at = banner.find("API key: ") + 9;
        std::string key = banner.substr(at, banner.find(' ', at) - at);
        EXPECT_EQ(key.size(), 43u) << c.name;
        httplib::Client client("127.0.0.1", port);
        welmora::testing::patient(client);
        auto vaultInfo = client.Get("/api/v1/vault", {{"Authorization", "Bearer " + key}});
        ASSERT_TRUE(vaultInfo) << c.name;
        EXPECT_EQ(vaultInfo->status, 200) << c.name;
        serve.signal(SIGINT);
        EXPECT_EQ(serve.wait(), 0) << c.name;
        EXPECT_EQ(welmora::testing::loadedLibraries(reports).contains("libsecret-1.so.0"), c.keyringLoaded) << c.name;
    }
}

// The keyring holds the agent key, but stays locked: its user dismisses the prompt to unlock it.
// That key is no missing key: "serve" says so, serves a key for this run alone, and stores nothing
// over the one its agents use, though the keyring would take a new item.
TEST_F(ServeCommand, AKeyTheKeyringWillNotGiveIsNeverReplaced) {
    const std::string stored = "wm_the_key_agents_were_set_up_with";
    welmora::testing::FakeSecretService keyring(
        {.lockedItem = {{"api-key", stored}}, .unlockGranted = false, .defaultKeyring = true});
    ASSERT_TRUE(keyring.ready());
    const int port = welmora::testing::freeLoopbackPort();
    BackgroundWelmora serve({"serve", vault.string(), "--port", std::to_string(port)}, dir / "home",
                            {"WELMORA_API_KEY=", "DBUS_SESSION_BUS_ADDRESS=" + keyring.busAddress()});
    ASSERT_TRUE(serve.waitForError(" (ephemeral \u2014 not saved)\n")) << serve.errorOutput();
    EXPECT_NE(serve.errorOutput().find("welmora: the agent key could not be read from the keyring (the keyring is locked); "
                                       "the key below lasts until the server stops, and the saved one is left as it is\n"),
              std::string::npos)
        << serve.errorOutput();
    EXPECT_EQ(keyring.unlocksAsked(), 1);
    httplib::Client client("127.0.0.1", port);
    welmora::testing::patient(client);
    auto refused = client.Get("/api/v1/vault", {{"Authorization", "Bearer " + stored}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    serve.signal(SIGINT);
    EXPECT_EQ(serve.wait(), 0);
    EXPECT_EQ(keyring.secretOf("api-key"), stored);
    const auto calls = keyring.calls();
    EXPECT_EQ(std::find(calls.begin(), calls.end(), "CreateItem"), calls.end()) << ::testing::PrintToString(calls);
}

}  // namespace
}  // namespace welmora::WelmoraCLI

namespace welmora::WelmoraCLI {
namespace {

TEST(ServeSiteOptions, ReadsFolderAndPort) {
    EXPECT_EQ(parseServeSiteOptions({"site", "--port", "9001"}).folder, "site");
    EXPECT_EQ(parseServeSiteOptions({"site", "--port", "9001"}).port, 9001);
    EXPECT_EQ(parseServeSiteOptions({"site"}).port, 8000);
    EXPECT_THROW(parseServeSiteOptions({"site", "-v"}), UsageError);
}

TEST_F(ServeCommand, ServeSiteServesTheFolderUntilSignalled) {
    dir.write("site/index.html", "<h1>home</h1>");
    dir.write("site/notes_My Note.html", "note");
    dir.write("site/sub/index.html", "sub home");
    dir.write("site/assets/reader.css", "body{}");
    dir.write("secret.txt", "outside");
    fs::create_symlink(dir / "secret.txt", dir / "site/leak.txt");
    int port = 0;
    auto started = welmora::testing::startListening({"serve-site", (dir / "site").string()}, dir / "home", {}, port);
    BackgroundWelmora& site = *started;
    const std::string banner = "Serving " + (dir / "site").string() + " at http://127.0.0.1:" + std::to_string(port) + "\n";
    ASSERT_TRUE(site.waitForError(banner)) << site.errorOutput();
    ASSERT_TRUE(site.waitForListener(port)) << site.errorOutput();
    httplib::Client client("127.0.0.1", port);
    welmora::testing::patient(client);

    struct Row {
        std::string target;
        int status;
        std::string body;
        std::string type;
    };
    const std::vector<Row> rows = {
        {"/", 200, "<h1>home</h1>", "text/html; charset=utf-8"},
        {"/index.html", 200, "<h1>home</h1>", "text/html; charset=utf-8"},
        {"/notes_My%20Note.html", 200, "note", "text/html; charset=utf-8"},
        {"/sub/", 200, "sub home", "text/html; charset=utf-8"},
        {"/sub", 301, "Moved Permanently", "text/plain; charset=utf-8"},
        {"/assets/reader.css?v=1", 200, "body{}", "text/css; charset=utf-8"},
        {"/missing.html", 404, "Not Found", "text/plain; charset=utf-8"},
        {"/../secret.txt", 404, "Not Found", "text/plain; charset=utf-8"},
        {"/%2E%2E/secret.txt", 404, "Not Found", "text/plain; charset=utf-8"},
        {"/leak.txt", 404, "Not Found", "text/plain; charset=utf-8"},
    };
    for (const Row& row : rows) {
        auto result = client.Get(row.target.c_str());
        ASSERT_TRUE(result) << row.target;
        EXPECT_EQ(result->status, row.status) << row.target;
        EXPECT_EQ(result->body, row.body) << row.target;
        EXPECT_EQ(result->get_header_value("Content-Type"), row.type) << row.target;
        // Link checkers ask with HEAD: the same status and length, no body.
        const std::string head = welmora::testing::roundTrip(port, "HEAD " + row.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(welmora::testing::firstAnswer(head).status, row.status) << row.target;
        EXPECT_EQ(welmora::testing::firstAnswer(head).header("content-length"), std::to_string(row.body.size())) << row.target;
        EXPECT_TRUE(head.ends_with("\r\n\r\n")) << row.target;
    }
    // No page takes a body: one announced is refused on the head, before any of it is read.
    const auto withBody = welmora::testing::firstAnswer(welmora::testing::answerWhileSending(
        port, "GET / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4194304\r\n\r\n"));
    EXPECT_EQ(withBody.status, 413);
    EXPECT_EQ(withBody.header("connection"), "close");
    const auto partial = welmora::testing::firstAnswer(
        welmora::testing::roundTrip(port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nRange: bytes=0-3\r\n\r\n"));
    EXPECT_EQ(partial.status, 206);
    EXPECT_EQ(partial.body, "<h1>");
    EXPECT_EQ(partial.header("content-range"), "bytes 0-3/13");
    site.signal(SIGTERM);
    EXPECT_EQ(site.wait(), 0);
    EXPECT_EQ(site.errorOutput(), banner);

    // A missing folder is said to be missing and served once it is there; a taken port is
    // reported.
    auto startedMissing = welmora::testing::startListening({"serve-site", (dir / "nowhere").string()}, dir / "home2", {}, port);
    BackgroundWelmora& missing = *startedMissing;
    ASSERT_TRUE(missing.waitForError("No folder at " + (dir / "nowhere").string() + " yet")) << missing.errorOutput();
    ASSERT_TRUE(missing.waitForListener(port)) << missing.errorOutput();
    httplib::Client later("127.0.0.1", port);
    welmora::testing::patient(later);
    EXPECT_EQ(later.Get("/")->status, 404);
    dir.write("nowhere/index.html", "made later");
    EXPECT_EQ(later.Get("/")->body, "made later");
    BackgroundWelmora taken({"serve-site", (dir / "site").string(), "--port", std::to_string(port)}, dir / "home3");
    EXPECT_EQ(taken.wait(), 1);
    EXPECT_NE(taken.errorOutput().find("server stopped: "), std::string::npos);
    missing.signal(SIGINT);
    EXPECT_EQ(missing.wait(), 0);
}

// The peak resident size of a running process, in bytes.
std::size_t peakMemory(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

// Files far larger than memory are answered from their metadata (HEAD) and sent a piece at a
// time (GET), whole or in part: what serve-site holds does not grow with the file's size.
TEST_F(ServeCommand, ServeSiteHoldsNoFileWhole) {
    dir.write("site/index.html", "home");
    const fs::path big = dir / "site/big.bin";
    const fs::path huge = dir / "site/huge.bin";
    constexpr std::uintmax_t kBig = 200u << 20;
    constexpr std::uintmax_t kHuge = std::uintmax_t(1) << 40;
    dir.write("site/big.bin", "");
    dir.write("site/huge.bin", "");
    std::error_code sized;
    fs::resize_file(big, kBig, sized);
    if (!sized) fs::resize_file(huge, kHuge, sized);
    if (sized) GTEST_SKIP() << "no sparse files of these sizes here: " << sized.message();
    int port = 0;
    auto started = welmora::testing::startListening({"serve-site", (dir / "site").string()}, dir / "home", {}, port);
    BackgroundWelmora& site = *started;
    ASSERT_TRUE(site.waitForListener(port)) << site.errorOutput();
    httplib::Client client("127.0.0.1", port);
    welmora::testing::patient(client);
    const std::size_t before = peakMemory(site.pid());
    ASSERT_GT(before, 0u);

    auto head = [&](const std::string& target) {
        return welmora::testing::firstAnswer(
            welmora::testing::roundTrip(port, "HEAD " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    };
    for (int i = 0; i < 4; ++i) {
        const auto answer = head("/big.bin");
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.header("content-length"), std::to_string(kBig));
    }
    const auto hugeHead = head("/huge.bin");
    EXPECT_EQ(hugeHead.status, 200);
    EXPECT_EQ(hugeHead.header("content-length"), std::to_string(kHuge));
    // The whole of the big file, and the start of the huge one before the client goes away.
    std::size_t received = 0;
    auto whole = client.Get("/big.bin", [&](const char*, std::size_t length) {
        received += length;
        return true;
    });
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(received, kBig);
    received = 0;
    const auto cut = client.Get("/huge.bin", [&](const char*, std::size_t length) {
        received += length;
        return received < (16u << 20);
    });
    EXPECT_FALSE(cut);  // the client stopped reading
    EXPECT_GE(received, 16u << 20);
    const auto tail = welmora::testing::firstAnswer(welmora::testing::roundTrip(
        port, "GET /huge.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\nRange: bytes=-5\r\n\r\n"));
    EXPECT_EQ(tail.status, 206);
    EXPECT_EQ(tail.body, std::string(5, '\0'));
    EXPECT_EQ(client.Get("/")->body, "home");

    // Well under the big file's size, let alone the huge one's.
    EXPECT_LT(peakMemory(site.pid()), before + (48u << 20)) << "peak before: " << before;
    site.signal(SIGTERM);
    EXPECT_EQ(site.wait(), 0);
}

// The everyday loop: serve the site, edit a note, publish, reload. Each publish puts a new folder
// in place of the one being served, and the next request is answered from it.
TEST_F(ServeCommand, ServeSiteShowsEachPublishOfTheSite) {
    dir.write("notes/page.md", "---\npublished: true\n---\nFirst text.\n");
    const fs::path site = dir / "out/site";
    int port = 0;
    auto started = welmora::testing::startListening({"serve-site", site.string()}, dir / "home", {}, port);
    BackgroundWelmora& served = *started;
    ASSERT_TRUE(served.waitForListener(port)) << served.errorOutput();
    httplib::Client client("127.0.0.1", port);
    welmora::testing::patient(client);
    for (const std::string text : {"First text.", "Second text.", "Third text."}) {
        SCOPED_TRACE(text);
        dir.write("notes/page.md", "---\npublished: true\n---\n" + text + "\n");
        const welmora::process::Result published =
            welmora::testing::runWelmora({"publish", (dir / "notes").string(), "--out", site.string()}, dir / "home");
        ASSERT_EQ(published.exitCode, 0) << published.errorOutput;
        auto page = client.Get("/page.html");
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200);
        EXPECT_NE(page->body.find(text), std::string::npos);
    }
    served.signal(SIGTERM);
    EXPECT_EQ(served.wait(), 0);
}

}  // namespace
}  // namespace welmora::WelmoraCLI
