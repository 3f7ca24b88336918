// The local API against hostile local clients: the attacks a program of the user's session can
// make on `welmora serve`, each run against this build's server and, with --baseline, another
// build's (say, the build before a change), in turn (this build first in one attack, the baseline
// first in the next), each on a server of its own over the same small vault. Prints for each
// attack what it costs the server and what the legitimate client gets: the server's memory (VmRSS:
// before, at its height, and once the attackers have gone), the legitimate clients answered, the
// notes written; and the load average before and after.
//
//   heads         400 connections send a head of 960 KiB to GET /health with a body announced and
//                 left unsent; then all but one close.
//   fittingheads  4,000 connections send 28 KB of a head (within what real clients send) and
//                 not its end; then all but one close.
//   announced     64 heads announce a 4 MiB body to GET /health and send nothing more; 20 notes of
//                 64 KiB are written with the key meanwhile.
//   idle          a note of 300 KiB is written at 20 KiB/s while 4,600 keep-alive connections
//                 come and idle.
//   lingering     for 8 s, 2,500 connections a second send a request refused 400 and stay open;
//                 a legitimate client asks /health every 20 ms with a second's patience.
//   slow upload   a note of 400 KiB written at 10 KiB/s.
//   mcp readers   300 MCP read_note calls of a 1.8 MB note whose clients take nothing of the answer.
//   descriptors   under a hard descriptor limit of 1,024, 1,100 connections without a key; then 20
//                 note reads with the key.
//
// Options:
//   --baseline PROGRAM  another build's `welmora`, run through the same attacks.
//   --only NAME         one attack (its name as above, without spaces: heads, fittingheads, announced, idle,
//                       lingering, slowupload, mcpreaders, descriptors).
#include "kit/vault/file_stamp.hpp"
#include "support/child_process.hpp"
#include "support/free_port.hpp"
#include "support/loopback_client.hpp"
#include "support/machine_load.hpp"
#include "support/scratch_folder.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using welmora::spawnChild;

constexpr const char* kKey = "bench-key-not-secret";

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "local_api_attack_bench: %s\n", message.c_str());
    std::exit(1);
}

// Descriptors for thousands of client sockets.
void raiseOwnDescriptorLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

int connectTo(int port, int receiveBuffer = 0) { return welmora::connectLoopback(port, receiveBuffer); }

bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// The status of the first answer on `fd` within `patience`; 0 when none came whole.
int answerStatus(int fd, std::chrono::milliseconds patience) {
    std::string raw;
    const auto until = Clock::now() + patience;
    while (Clock::now() < until) {
        pollfd ready{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (::poll(&ready, 1, static_cast<int>(std::max<long>(left, 1))) <= 0) continue;
        char bytes[65536];
        const ssize_t got = ::recv(fd, bytes, sizeof bytes, 0);
        if (got <= 0) break;
        raw.append(bytes, static_cast<std::size_t>(got));
        const std::size_t headEnd = raw.find("\r\n\r\n");
        if (headEnd == std::string::npos) continue;
        std::size_t length = 0;
        std::string head = raw.substr(0, headEnd);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (const std::size_t at = head.find("content-length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
        if (raw.size() >= headEnd + 4 + length && raw.starts_with("HTTP/1.1 ")) return std::stoi(raw.substr(9, 3));
    }
    return 0;
}

// The resident memory of a process, in MB (VmRSS, or VmHWM for its height so far).
double memoryMB(pid_t pid, const char* field = "VmRSS:") {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field)) return std::atof(line.c_str() + std::strlen(field)) / 1024.0;
    }
    return 0;
}

// A server under attack: `welmora serve` on the vault, on a port of its own.
class Server {
public:
    Server(const fs::path& program, const fs::path& vault, const fs::path& logs, const std::vector<std::string>& launcher = {})
        : port_(welmora::freeLoopbackPort()) {
        std::vector<std::string> arguments = {"serve", vault.string(), "--port", std::to_string(port_)};
        fs::path executable = program;
        if (!launcher.empty()) {
            arguments.insert(arguments.begin(), program.string());
            arguments.insert(arguments.begin(), launcher.begin() + 1, launcher.end());
            executable = launcher.front();
        }
        // Its kept indexes go below the logs, not into the user's cache folder.
        pid_ = spawnChild(executable, arguments, {std::string("WELMORA_API_KEY=") + kKey, "XDG_CACHE_HOME=" + (logs / "cache").string()},
                          logs / "serve.out", logs / "serve.err");
        for (int i = 0; i < 600; ++i) {
            const int fd = connectTo(port_);
            if (fd >= 0) {
                sendAll(fd, "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
                const int status = answerStatus(fd, std::chrono::seconds(5));
                ::close(fd);
                if (status == 200) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        fail("the server did not start: " + program.string());
    }
    ~Server() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }

private:
    int port_;
    pid_t pid_ = -1;
};

std::string noteWrite(const std::string& path, std::size_t contentBytes, bool close) {
    const std::string body = R"({"content":")" + std::string(contentBytes, 'w') + R"(","mode":"overwrite"})";
    return "PUT /api/v1/notes/" + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kKey +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + (close ? "\r\nConnection: close" : "") +
           "\r\n\r\n" + body;
}

// Writes a note through `fd`, its body at `bytesPerSecond` in pieces of a tenth of a second; the
// answer's status (0: none, the connection ended).
int slowWrite(int port, const std::string& path, std::size_t contentBytes, std::size_t bytesPerSecond) {
    const std::string request = noteWrite(path, contentBytes, true);
    const std::size_t headEnd = request.find("\r\n\r\n") + 4;
    const int fd = connectTo(port);
    if (fd < 0) return 0;
    bool sent = sendAll(fd, std::string_view(request).substr(0, headEnd));
    const std::size_t piece = std::max<std::size_t>(bytesPerSecond / 10, 1);
    for (std::size_t at = headEnd; sent && at < request.size(); at += piece) {
        sent = sendAll(fd, std::string_view(request).substr(at, std::min(piece, request.size() - at)));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const int status = sent ? answerStatus(fd, std::chrono::seconds(30)) : answerStatus(fd, std::chrono::seconds(1));
    ::close(fd);
    return status;
}

struct Row {
    std::string figure;
    std::string value;
};
using Figures = std::vector<Row>;

std::string number(double value, int decimals = 0) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// ---- the attacks ----

Figures heads(const fs::path& program, const fs::path& vault, const fs::path& logs) {
    Server server(program, vault, logs);
    const double before = memoryMB(server.pid());
    std::string head = "GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n";
    for (int i = 0; i < 15; ++i) head += "X-Fill-" + std::to_string(i) + ": " + std::string(64 * 1024, 'v') + "\r\n";
    head += "\r\n";
    std::vector<int> held;
    for (int i = 0; i < 400; ++i) {
        const int fd = connectTo(server.port());
        if (fd < 0) continue;
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        held.push_back(fd);
    }
    // Each head goes out as far as the server takes it.
    std::vector<std::size_t> sentSoFar(held.size());
    for (int round = 0; round < 200; ++round) {
        bool more = false;
        for (std::size_t i = 0; i < held.size(); ++i) {
            if (sentSoFar[i] >= head.size()) continue;
            const ssize_t sent = ::send(held[i], head.data() + sentSoFar[i], head.size() - sentSoFar[i], MSG_NOSIGNAL);
            if (sent > 0) sentSoFar[i] += static_cast<std::size_t>(sent);
            if (sent < 0 && errno != EAGAIN) sentSoFar[i] = head.size();
            more = more || sentSoFar[i] < head.size();
        }
        if (!more) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double height = memoryMB(server.pid());
    for (std::size_t i = 1; i < held.size(); ++i) ::close(held[i]);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double after = memoryMB(server.pid());
    ::close(held[0]);
    return {{"memory before (MB)", number(before, 1)},
            {"memory with 400 such heads (MB)", number(height, 1)},
            {"memory once 399 closed (MB)", number(after, 1)}};
}

Figures fittingHeads(const fs::path& program, const fs::path& vault, const fs::path& logs) {
    Server server(program, vault, logs);
    const double before = memoryMB(server.pid());
    // The head's last line never comes: it is held until its 10 s are up.
    std::string head = "GET /health HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 4; ++i) head += "X-Fill-" + std::to_string(i) + ": " + std::string(7000, 'v') + "\r\n";
    std::vector<int> held;
    for (int i = 0; i < 4000; ++i) {
        const int fd = connectTo(server.port());
        if (fd < 0) continue;
        sendAll(fd, head);
        held.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double height = memoryMB(server.pid());
    // The last to come stays: what it holds lies above what the others freed.
    for (std::size_t i = 0; i + 1 < held.size(); ++i) ::close(held[i]);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double after = memoryMB(server.pid());
    ::close(held.back());
    return {{"memory before (MB)", number(before, 1)},
            {"memory with 4,000 heads of 28 KB (MB)", number(height, 1)},
            {"memory once 3,999 closed (MB)", number(after, 1)}};
}

Figures announced(const fs::path& program, const fs::path& vault, const fs::path& logs) {
    Server server(program, vault, logs);
    std::vector<int> announcers;
    for (int i = 0; i < 64; ++i) {
        const int fd = connectTo(server.port());
        if (fd < 0) continue;
        sendAll(fd, "GET /health HTTP/1.1\r\nHost: a\r\nContent-Length: 4194304\r\n\r\n");
        announcers.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int written = 0;
    for (int i = 0; i < 20; ++i) {
        const int fd = connectTo(server.port());
        if (fd < 0) continue;
        sendAll(fd, noteWrite("announced/note" + std::to_string(i) + ".md", 64 * 1024, true));
        written += answerStatus(fd, std::chrono::seconds(10)) == 200;
        ::close(fd);
    }
    const double memory = memoryMB(server.pid());
    for (int fd : announcers) ::close(fd);
    return {{"notes of 64 KiB written (of 20)", std::to_string(written)}, {"memory meanwhile (MB)", number(memory, 1)}};
}

Figures idle(const fs::path& program, const fs::path& vault, const fs::path& logs) {
    Server server(program, vault, logs);
    std::atomic<int> status{0};
    std::thread upload([&] { status = slowWrite(server.port(), "idle/upload.md", 300 * 1024, 20 * 1024); });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // More than the 4,096 places, within the 5 s a connection may idle.
    std::vector<int> idle;
    const auto start = Clock::now();
    for (int i = 0; i < 4600; ++i) {
        const int fd = connectTo(server.port());
        if (fd < 0) continue;
        sendAll(fd, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
        idle.push_back(fd);
    }
    const double opening = std::chrono::duration<double>(Clock::now() - start).count();
    upload.join();
    for (int fd : idle) ::close(fd);
    return {{"note of 300 KiB written at 20 KiB/s (status)", std::to_string(status.load())},
            {"written", status == 200 ? "yes" : "no"},
            {"4,600 idle connections opened in (s)", number(opening, 1)}};
}

Figures lingering(const fs::path& program, const fs::path& vault, const fs::path& logs) {
    Server server(program, vault, logs);
    std::atomic<bool> done{false};
    std::thread attacker([&] {
        std::vector<std::pair<Clock::time_point, int>> open;
        auto next = Clock::now();
        while (!done) {
            for (int i = 0; i < 25; ++i) {
                const int fd = connectTo(server.port());
                if (fd < 0) continue;
                sendAll(fd, "GET / HTTP/1.1\r\n\r\n");  // no Host: refused 400
                open.emplace_back(Clock::now(), fd);
            }
            // Each stays open for 3 s, past the server's 2 s of lingering.
            while (!open.empty() && Clock::now() - open.front().first > std::chrono::seconds(3)) {
                ::close(open.front().second);
                open.erase(open.begin());
            }
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
        for (const auto& [when, fd] : open) ::close(fd);
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    int asked = 0, answered = 0;
    const auto until = Clock::now() + std::chrono::seconds(6);
    while (Clock::now() < until) {
        ++asked;
        const int fd = connectTo(server.port());
        if (fd >= 0) {
            sendAll(fd, "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
            answered += answerStatus(fd, std::chrono::seconds(1)) == 200;
            ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    done = true;
    attacker.join();
    return {{"legitimate clients answered", std::to_string(answered) + " of " + std::to_string(asked)}};
}

Figures slowUpload(const fs::path& program, const fs::path& vault, const fs::path& logs) {
    Server server(program, vault, logs);
    const auto start = Clock::now();
    const int status = slowWrite(server.port(), "slow/upload.md", 400 * 1024, 10 * 1024);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return {{"note of 400 KiB at 10 KiB/s (status)", std::to_string(status)},
            {"written", status == 200 ? "yes" : "no"},
            {"after (s)", number(seconds, 1)}};
}

Figures mcpReaders(const fs::path& program, const fs::path& vault, const fs::path& logs) {
    Server server(program, vault, logs);
    const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read_note","arguments":{"path":"big.md"}}})";
    const std::string request = "POST /mcp HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + std::string(kKey) +
                                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(call.size()) + "\r\n\r\n" + call;
    const double before = memoryMB(server.pid());
    std::vector<int> readers;
    for (int i = 0; i < 300; ++i) {
        const int fd = connectTo(server.port(), 4096);
        if (fd < 0) continue;
        sendAll(fd, request);
        readers.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double height = memoryMB(server.pid());
    for (int fd : readers) ::close(fd);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double after = memoryMB(server.pid());
    return {{"memory before (MB)", number(before, 1)},
            {"memory with 300 slow readers (MB)", number(height, 1)},
            {"memory once they closed (MB)", number(after, 1)}};
}

Figures descriptors(const fs::path& program, const fs::path& vault, const fs::path& logs) {
    if (!fs::exists("/usr/bin/prlimit")) return {{"skipped", "prlimit is not installed"}};
    Server server(program, vault, logs, {"/usr/bin/prlimit", "--nofile=1024:1024"});
    std::vector<int> held;
    for (int i = 0; i < 1100; ++i) {
        const int fd = connectTo(server.port());
        if (fd >= 0) held.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int ok = 0;
    std::string other;
    for (int i = 0; i < 20; ++i) {
        const int fd = connectTo(server.port());
        if (fd < 0) continue;
        sendAll(fd, std::string("GET /api/v1/notes/a.md HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ") + kKey + "\r\nConnection: close\r\n\r\n");
        const int status = answerStatus(fd, std::chrono::seconds(5));
        ok += status == 200;
        if (status != 200) other = std::to_string(status);
        ::close(fd);
    }
    for (int fd : held) ::close(fd);
    return {{"note reads answered 200 (of 20)", std::to_string(ok)}, {"other answers", other.empty() ? "-" : other}};
}

struct Attack {
    const char* name;
    const char* title;
    std::function<Figures(const fs::path&, const fs::path&, const fs::path&)> run;
};

void makeVault(const fs::path& vault) {
    fs::create_directories(vault);
    std::ofstream(vault / "a.md") << "---\ntitle: A\n---\n# A\n\nSee [[big]].\n";
    // A note of about 1.8 MB whose answer the MCP readers ask for, older than a moment so that
    // a server that keeps finished answers keeps it.
    std::ofstream big(vault / "big.md");
    big << "# Big\n\n";
    for (int i = 0; i < 30000; ++i) big << "Line " << i << " of a big note, with \"quotes\" and [[a]] links.\n";
    big.close();
    fs::last_write_time(vault / "big.md", fs::file_time_type::clock::now() - std::chrono::minutes(5));
    // A note's answer is kept only once no file system's clock could hide a later change: its
    // change time, which putting its modification time back has just moved on, must pass too.
    std::this_thread::sleep_for(std::chrono::nanoseconds(welmora::FileStamp::settleNanoseconds) + std::chrono::milliseconds(100));
}

}  // namespace

int main(int argc, char** argv) {
    using namespace welmora;
    std::optional<fs::path> baseline;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--baseline" && i + 1 < argc) {
            baseline = fs::absolute(argv[++i]);
        } else if (arg == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else {
            std::fprintf(stderr, "usage: local_api_attack_bench [--baseline WELMORA] [--only ATTACK]\n");
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    raiseOwnDescriptorLimit();
    ScratchFolder scratch("welmora-attack-bench");
    const fs::path vault = scratch.path() / "vault";
    makeVault(vault);

    const Attack attacks[] = {
        {"heads", "400 heads of 960 KiB with a body left unsent", heads},
        {"fittingheads", "4,000 heads of 28 KB left unfinished", fittingHeads},
        {"announced", "64 heads announcing 4 MiB to /health, then 20 notes written with the key", announced},
        {"idle", "a note written at 20 KiB/s while 4,600 keep-alive connections come", idle},
        {"lingering", "2,500 refused connections a second that stay open, and a client asking /health", lingering},
        {"slowupload", "a note of 400 KiB written at 10 KiB/s", slowUpload},
        {"mcpreaders", "300 MCP readers of a 1.8 MB note that take nothing", mcpReaders},
        {"descriptors", "1,100 connections without a key under a descriptor limit of 1,024, then note reads", descriptors},
    };
    std::printf("load average before: %s\n", loadAverage().c_str());
    std::printf("this build: %s\n", WELMORA_EXE);
    if (baseline) std::printf("baseline:   %s\n", baseline->c_str());
    int order = 0;
    for (const Attack& attack : attacks) {
        if (!only.empty() && only != attack.name) continue;
        std::printf("\n== %s: %s\n", attack.name, attack.title);
        std::fflush(stdout);
        // Run in turn: this build first in one attack, the baseline first in the next.
        Figures ours, theirs;
        const auto runOurs = [&] {
            fs::create_directories(scratch.path() / "logs-ours");
            ours = attack.run(WELMORA_EXE, vault, scratch.path() / "logs-ours");
        };
        const auto runTheirs = [&] {
            fs::create_directories(scratch.path() / "logs-baseline");
            theirs = attack.run(*baseline, vault, scratch.path() / "logs-baseline");
        };
        if (baseline && order++ % 2 == 1) {
            runTheirs();
            runOurs();
        } else {
            runOurs();
            if (baseline) runTheirs();
        }
        std::printf("  %-48s %-16s %s\n", "", "this build", baseline ? "baseline" : "");
        for (std::size_t i = 0; i < ours.size(); ++i) {
            std::printf("  %-48s %-16s %s\n", ours[i].figure.c_str(), ours[i].value.c_str(), i < theirs.size() ? theirs[i].value.c_str() : "");
        }
        std::fflush(stdout);
    }
    std::printf("\nload average after: %s\n", loadAverage().c_str());
    return 0;
}
