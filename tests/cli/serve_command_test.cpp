// "welmora serve": the banner, serving the vault over the API until SIGTERM or SIGINT, the exit
// statuses, and a port that cannot be had.
#include "cli/serve_command.hpp"

#include "support/loaded_libraries.hpp"
#include "support/temp_dir.hpp"
#include "support/local_server.hpp"
#include "support/free_port.hpp"
#include "support/raw_http.hpp"
#include "support/welmora_run.hpp"

#include <gtest/gtest.h>
#include <algorithm>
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
        const int port = welmora::testing::freeLoopbackPort();
        // Started with a soft descriptor limit below the hard one, serve raises it to the hard
        // one: held connections must not run it out of descriptors at a thousand.
        rlimit ours{};
        ::getrlimit(RLIMIT_NOFILE, &ours);
        rlimit lowered = ours;
        lowered.rlim_cur = std::min<rlim_t>(ours.rlim_max, 256);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        BackgroundWelmora serve({"serve", vault.string(), "--port", std::to_string(port)}, dir / ("home" + std::to_string(signal)),
                                {"WELMORA_API_KEY=test-key"});
        ::setrlimit(RLIMIT_NOFILE, &ours);
        const std::string banner = "Welmora serving " + vault.string() + "\n  REST: http://127.0.0.1:" + std::to_string(port) +
                                   "/api/v1\n  API key: test-key\n";
        ASSERT_TRUE(serve.waitForError(banner)) << serve.errorOutput();
        const auto [soft, hard] = descriptorLimits(serve.pid());
        EXPECT_FALSE(hard.empty());
        EXPECT_EQ(soft, hard);
        httplib::Client client("127.0.0.1", port);
        welmora::testing::patient(client);
        std::shared_ptr<httplib::Response> health;
        for (int i = 0; i < 100 && !health; ++i) {
            if (auto result = client.Get("/health")) health = std::make_shared<httplib::Response>(*result);
            else usleep(100000);
        }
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

// A connection to `port`, tried for up to ten seconds while the server starts.
static int connectWhenListening(int port) {
    for (int i = 0; i < 100; ++i) {
        const int fd = welmora::testing::connectTo("127.0.0.1", port);
        if (fd >= 0) return fd;
        usleep(100000);
    }
    return -1;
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

// The lowest descriptor number a process has free: with its limit there, every open fails.
static rlim_t lowestFreeDescriptor(int pid) {
    const std::set<int> open = openDescriptors(pid);
    rlim_t free = 0;
    while (open.contains(static_cast<int>(free))) ++free;
    return free;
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
    const int port = welmora::testing::freeLoopbackPort();
    BackgroundWelmora serve({"serve", vault.string(), "--port", std::to_string(port)}, dir / "home", {"WELMORA_API_KEY=test-key"});
    ASSERT_TRUE(serve.waitForError("API key: test-key")) << serve.errorOutput();
    const int fd = connectWhenListening(port);
    ASSERT_GE(fd, 0);
    const std::string key = "Host: x\r\nAuthorization: Bearer test-key\r\n";
    const auto read = [&](const std::string& path) { return exchangeOn(fd, "GET /api/v1/notes/" + path + " HTTP/1.1\r\n" + key + "\r\n"); };
    const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read_note","arguments":{"path":"Projects/a.md"}}})";
    const auto mcp = [&] {
        return exchangeOn(fd, "POST /mcp HTTP/1.1\r\n" + key + "Content-Type: application/json\r\nContent-Length: " + std::to_string(call.size()) +
                                  "\r\n\r\n" + call);
    };
    ASSERT_EQ(read("Projects/a.md").status, 200);
    // The server keeps its indexes aside once the vault is read, on a thread of its own: once
    // that is written, and the descriptors it held are closed, nothing opens or closes files but
    // the requests below (a descriptor closed after the limit is lowered would free a number).
    const fs::path indexes = dir / "home/cache/welmora/indexes";
    const auto kept = [&] {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(indexes, error))
            if (fs::exists(entry.path() / "notes")) return true;
        return false;
    };
    for (int i = 0; i < 500 && !kept(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(kept());
    for (rlim_t last = lowestFreeDescriptor(serve.pid()), steady = 0; steady < 5; ++steady) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        const rlim_t now = lowestFreeDescriptor(serve.pid());
        if (now != last) steady = 0;
        last = now;
    }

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

TEST_F(ServeCommand, HeldConnectionsLeaveDescriptorsForTheVault) {
    // Under a hard limit of 256 descriptors, 300 clients that connect and send nothing do not
    // take the descriptors the server needs to read notes: connections stop short of the limit,
    // and a client with a key is still served.
    if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "prlimit (util-linux) is not installed";
    const int port = welmora::testing::freeLoopbackPort();
    BackgroundWelmora serve({"serve", vault.string(), "--port", std::to_string(port)}, dir / "home", {"WELMORA_API_KEY=test-key"},
                            {"/usr/bin/prlimit", "--nofile=256:256"});
    ASSERT_TRUE(serve.waitForError("API key: test-key")) << serve.errorOutput();
    std::vector<int> idle;
    idle.push_back(connectWhenListening(port));
    ASSERT_GE(idle.back(), 0);
    for (int i = 1; i < 300; ++i) idle.push_back(welmora::testing::connectTo("127.0.0.1", port));
    usleep(300000);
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

TEST_F(ServeCommand, MemoryHeldByClientsGoesBackOnceTheyCloseEvenWhileOneStays) {
    // 700 clients each send 28 KB of a head and not its end; all but the last then close. What
    // they held goes back to the system within moments, although the last one still holds its
    // head (memory went back only once nothing at all was held).
    if (welmora::testing::programsSanitized()) GTEST_SKIP() << "the sanitizers' allocator keeps freed memory its own way";
    rlimit ours{};
    ::getrlimit(RLIMIT_NOFILE, &ours);
    rlimit raised = ours;
    raised.rlim_cur = ours.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &raised);
    const int port = welmora::testing::freeLoopbackPort();
    BackgroundWelmora serve({"serve", vault.string(), "--port", std::to_string(port)}, dir / "home", {"WELMORA_API_KEY=test-key"});
    ASSERT_TRUE(serve.waitForError("API key: test-key")) << serve.errorOutput();
    const int first = connectWhenListening(port);
    ASSERT_GE(first, 0);
    ::close(first);
    usleep(200000);
    const double before = residentMB(serve.pid());
    std::string head = "GET /health HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 4; ++i) head += "X-Fill-" + std::to_string(i) + ": " + std::string(7000, 'v') + "\r\n";
    std::vector<int> held;
    for (int i = 0; i < 700; ++i) {
        const int fd = welmora::testing::connectTo("127.0.0.1", port);
        if (fd < 0) break;
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        held.push_back(fd);
    }
    usleep(1000000);
    const double height = residentMB(serve.pid());
    for (std::size_t i = 0; i + 1 < held.size(); ++i) ::close(held[i]);
    usleep(3000000);
    const double after = residentMB(serve.pid());
    ::close(held.back());
    ::setrlimit(RLIMIT_NOFILE, &ours);
    ASSERT_GT(height - before, 10.0) << "the heads were not held: " << before << " MB, then " << height << " MB";
    EXPECT_LT(after - before, (height - before) / 3) << before << " MB, " << height << " MB with the heads, " << after << " MB after";
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.wait(), 0);
}

TEST_F(ServeCommand, ATakenPortIsReportedAndFails) {
    const int port = welmora::testing::freeLoopbackPort();
    BackgroundWelmora first({"serve", vault.string(), "--port", std::to_string(port)}, dir / "home1", {"WELMORA_API_KEY=k"});
    ASSERT_TRUE(first.waitForError("API key: k\n"));
    httplib::Client client("127.0.0.1", port);
    welmora::testing::patient(client);
    for (int i = 0; i < 100 && !client.Get("/health"); ++i) usleep(100000);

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
        for (int i = 0; i < 100 && !client.Get("/health"); ++i) usleep(100000);
        auto answer = client.Get("/api/v1/search?q=" + word, {{"Authorization", "Bearer k"}});
        std::vector<std::string> paths;
        if (!answer || answer->status != 200) return paths;
        const nlohmann::json found = nlohmann::json::parse(answer->body);
        for (const auto& item : found["items"]) paths.push_back(item["path"]);
        return paths;
    };
    const fs::path indexes = dir / "home/cache/welmora/indexes";
    for (const std::string word : {"alpha", "beta"}) {
        const int port = welmora::testing::freeLoopbackPort();
        BackgroundWelmora serve({"serve", vault.string(), "--port", std::to_string(port)}, dir / "home", {"WELMORA_API_KEY=k"});
        ASSERT_TRUE(serve.waitForError("API key: k\n")) << serve.errorOutput();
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

// Whether a thread of process `pid` is traced (by strace, attached to it).
bool traced(int pid) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("TracerPid:") && std::stoi(line.substr(10)) != 0) return true;
        }
    }
    return false;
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
    const int port = welmora::testing::freeLoopbackPort();
    {
        BackgroundWelmora serve({"serve", vault.string(), "--port", std::to_string(port)}, dir / "home", {"WELMORA_API_KEY=k"});
        ASSERT_TRUE(serve.waitForError("API key: k\n")) << serve.errorOutput();
        const std::string tracer = *strace;
        const std::string pid = std::to_string(serve.pid());
        std::vector<char*> argv;
        std::vector<std::string> args = {tracer, "-qq", "-f", "-o", "/dev/null", "-e", "trace=renameat2", "-e",
                                         "inject=renameat2:delay_exit=30000000", "-p", pid};
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_t holder = -1;
        ASSERT_EQ(posix_spawn(&holder, tracer.c_str(), nullptr, nullptr, argv.data(), environ), 0);
        bool attached = false;
        for (int i = 0; i < 500 && !attached; ++i) {
            attached = traced(serve.pid());
            if (!attached) usleep(10000);
        }
        if (!attached) {
            ::kill(holder, SIGKILL);
            ::waitpid(holder, nullptr, 0);
            GTEST_SKIP() << "strace cannot attach to a process here";
        }
        usleep(300000);  // every thread attached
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

    BackgroundWelmora again({"serve", vault.string(), "--port", std::to_string(port)}, dir / "home", {"WELMORA_API_KEY=k"});
    ASSERT_TRUE(again.waitForError("API key: k\n")) << again.errorOutput();
    EXPECT_NE(again.errorOutput().find("Finished the interrupted move of t.md to sub/u.md: 2 links updated\n"), std::string::npos)
        << again.errorOutput();
    EXPECT_EQ(dir.read("vault/x.md"), "see [[u]] and [[u|the plan]]\n");
    httplib::Client client("127.0.0.1", port);
    welmora::testing::patient(client);
    auto backlinks = client.Get("/api/v1/backlinks/sub/u.md", {{"Authorization", "Bearer k"}});
    ASSERT_TRUE(backlinks);
    EXPECT_NE(backlinks->body.find("\"x.md\""), std::string::npos) << backlinks->status << " " << backlinks->body;
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait(), 0) << again.errorOutput();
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
        const int port = welmora::testing::freeLoopbackPort();
        const fs::path reports = dir / ("ld " + c.name);
        fs::create_directories(reports);
        auto environment = welmora::testing::loaderReportEnvironment(reports);
        environment.insert(environment.end(), {"WELMORA_API_KEY=", c.environment});
        BackgroundWelmora serve({"serve", vault.string(), "--port", std::to_string(port)}, dir / ("home " + c.name),
                                environment);
        ASSERT_TRUE(serve.waitForError(" (ephemeral \u2014 not saved)\n")) << c.name << serve.errorOutput();
        std::string banner = serve.errorOutput();
        std::size_t at = banner.find("API key: ") + 9;
        std::string key = banner.substr(at, banner.find(' ', at) - at);
        EXPECT_EQ(key.size(), 43u) << c.name;
        httplib::Client client("127.0.0.1", port);
        welmora::testing::patient(client);
        int status = 0;
        for (int i = 0; i < 100 && status == 0; ++i) {
            if (auto result = client.Get("/api/v1/vault", {{"Authorization", "Bearer " + key}})) status = result->status;
            else usleep(100000);
        }
        EXPECT_EQ(status, 200) << c.name;
        serve.signal(SIGINT);
        EXPECT_EQ(serve.wait(), 0) << c.name;
        EXPECT_EQ(welmora::testing::loadedLibraries(reports).contains("libsecret-1.so.0"), c.keyringLoaded) << c.name;
    }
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
    const int port = welmora::testing::freeLoopbackPort();
    BackgroundWelmora site({"serve-site", (dir / "site").string(), "--port", std::to_string(port)}, dir / "home");
    const std::string banner = "Serving " + (dir / "site").string() + " at http://127.0.0.1:" + std::to_string(port) + "\n";
    ASSERT_TRUE(site.waitForError(banner)) << site.errorOutput();
    httplib::Client client("127.0.0.1", port);
    welmora::testing::patient(client);
    for (int i = 0; i < 100 && !client.Get("/"); ++i) usleep(100000);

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
    BackgroundWelmora missing({"serve-site", (dir / "nowhere").string(), "--port", std::to_string(port)}, dir / "home2");
    ASSERT_TRUE(missing.waitForError("No folder at " + (dir / "nowhere").string() + " yet")) << missing.errorOutput();
    for (int i = 0; i < 100 && !client.Get("/"); ++i) usleep(100000);
    EXPECT_EQ(client.Get("/")->status, 404);
    dir.write("nowhere/index.html", "made later");
    EXPECT_EQ(client.Get("/")->body, "made later");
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
    const int port = welmora::testing::freeLoopbackPort();
    BackgroundWelmora site({"serve-site", (dir / "site").string(), "--port", std::to_string(port)}, dir / "home");
    ASSERT_TRUE(site.waitForError("Serving ")) << site.errorOutput();
    httplib::Client client("127.0.0.1", port);
    welmora::testing::patient(client);
    for (int i = 0; i < 100 && !client.Get("/"); ++i) usleep(100000);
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
    const int port = welmora::testing::freeLoopbackPort();
    BackgroundWelmora served({"serve-site", site.string(), "--port", std::to_string(port)}, dir / "home");
    ASSERT_TRUE(served.waitForError("Serving ")) << served.errorOutput();
    httplib::Client client("127.0.0.1", port);
    welmora::testing::patient(client);
    for (int i = 0; i < 100 && !client.Get("/"); ++i) usleep(100000);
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
