// Clients that read a big answer slowly: `welmora serve` answers GET /api/v1/notes/<path> for a
// note whose answer is 4.6 MB, and nginx, started in the same run on another loopback port, serves
// the very bytes of that answer as a static file. Two kinds of reader, each against every server
// in turn (ours first in one round, nginx first in the next):
//   steady   one client that reads 3.4 KB every 20 ms (about 170 KB/s) with the usual buffers;
//   waiting  20 clients with 4 KB receive buffers that send their request, wait 4 s, then read
//            4 KB every 10 ms (about 400 KB/s each).
// Prints for each server and round the answers that came whole and those cut short (the
// connection ended before the length the head announced), and how long the readers took, with
// the load average before and after. Goal: every answer whole, as nginx's are.
//
// Options:
//   --baseline PROGRAM  another build's `welmora`, read from in the same rounds, after ours.
//   --rounds N          rounds (default 2).
#include "kit/support/process.hpp"
#include "support/child_process.hpp"
#include "support/free_port.hpp"
#include "support/loopback_client.hpp"
#include "support/machine_load.hpp"
#include "support/scratch_folder.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kKey = "bench-key-not-secret";
constexpr int kServerThreads = 2;
constexpr int kWaitingReaders = 20;

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "slow_readers_bench: %s\n", message.c_str());
    std::exit(1);
}

using Child = welmora::ChildProcess;

// What one reader got: whether the answer came whole (its body as long as its head said), and
// how many bytes came.
struct Read {
    bool whole = false;
    std::size_t bytes = 0;
};

// Reads the answer on `fd` until the connection ends, `piece` bytes at a time with `pause`
// between reads, for at most two minutes.
Read readAnswer(int fd, std::size_t piece, std::chrono::milliseconds pause) {
    std::string raw;
    std::vector<char> buffer(piece);
    const auto giveUp = Clock::now() + std::chrono::minutes(2);
    std::optional<std::size_t> length;
    while (Clock::now() < giveUp) {
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got <= 0) break;
        raw.append(buffer.data(), static_cast<std::size_t>(got));
        if (!length) {
            const std::size_t headEnd = raw.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                std::string head = raw.substr(0, headEnd);
                for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                const std::size_t at = head.find("\r\ncontent-length: ");
                if (at == std::string::npos) fail("an answer without a length");
                length = headEnd + 4 + std::stoul(head.substr(at + 18));
            }
        }
        if (length && raw.size() >= *length) break;
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    return {length && raw.size() >= *length, raw.size()};
}

std::string requestFor(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kKey + "\r\nConnection: close\r\n\r\n";
}

int ask(int port, const std::string& target, int receiveBuffer) {
    const int fd = welmora::connectLoopback(port, receiveBuffer);
    if (fd < 0) fail("cannot connect to port " + std::to_string(port));
    const std::string request = requestFor(target);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) fail("cannot send");
    return fd;
}

struct Outcome {
    int whole = 0;
    int cut = 0;
    double seconds = 0;
    std::size_t shortest = SIZE_MAX;  // bytes the shortest cut answer had
};

Outcome steadyReader(int port, const std::string& target) {
    const auto start = Clock::now();
    const int fd = ask(port, target, 0);
    const Read read = readAnswer(fd, 3400, std::chrono::milliseconds(20));
    ::close(fd);
    Outcome outcome;
    (read.whole ? outcome.whole : outcome.cut) = 1;
    if (!read.whole) outcome.shortest = read.bytes;
    outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return outcome;
}

Outcome waitingReaders(int port, const std::string& target) {
    const auto start = Clock::now();
    std::vector<int> fds;
    for (int i = 0; i < kWaitingReaders; ++i) fds.push_back(ask(port, target, 4096));
    std::this_thread::sleep_for(std::chrono::seconds(4));
    std::vector<Read> reads(fds.size());
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        readers.emplace_back([&, i] { reads[i] = readAnswer(fds[i], 4096, std::chrono::milliseconds(10)); });
    }
    for (std::thread& reader : readers) reader.join();
    Outcome outcome;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        ::close(fds[i]);
        (reads[i].whole ? outcome.whole : outcome.cut) += 1;
        if (!reads[i].whole) outcome.shortest = std::min(outcome.shortest, reads[i].bytes);
    }
    outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return outcome;
}

void print(const char* who, const char* reader, const Outcome& outcome) {
    std::printf("  %-9s %-8s whole %3d  cut short %3d", who, reader, outcome.whole, outcome.cut);
    if (outcome.cut > 0) std::printf(" (the shortest after %.2f MB)", static_cast<double>(outcome.shortest) / 1e6);
    std::printf("  in %.1f s\n", outcome.seconds);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace welmora;
    std::optional<fs::path> baseline;
    int rounds = 2;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--baseline" && i + 1 < argc) {
            baseline = fs::absolute(argv[++i]);
        } else if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: slow_readers_bench [--baseline WELMORA] [--rounds N]\n");
            return 2;
        }
    }
    const std::optional<fs::path> nginx = process::findProgram("nginx", {"/usr/sbin"});
    if (!nginx) fail("nginx is needed (scripts/install-deps bench)");
    ::signal(SIGPIPE, SIG_IGN);

    ScratchFolder scratch("welmora-slow-readers-bench");
    const fs::path vault = scratch.path() / "vault";
    fs::create_directories(vault);
    {
        std::ofstream note(vault / "long.md");
        note << "# A long note\n\n";
        for (int i = 0; note.tellp() < 4'500'000; ++i) note << "Line " << i << " of a long note that a slow reader takes a piece at a time.\n";
    }
    const std::string target = "/api/v1/notes/long.md";

    struct Server {
        std::string name;
        int port = 0;
        std::optional<Child> process;
    };
    std::vector<std::unique_ptr<Server>> servers;
    const auto startServe = [&](const std::string& name, const fs::path& program) {
        Server& server = *servers.emplace_back(std::make_unique<Server>());
        server.name = name;
        server.port = freeLoopbackPort();
        server.process.emplace(program, std::vector<std::string>{"serve", vault.string(), "--port", std::to_string(server.port)},
                               std::vector<std::string>{std::string("WELMORA_API_KEY=") + kKey, "XDG_CACHE_HOME=" + (scratch.path() / name).string()},
                               scratch.path() / (name + ".log"));
    };
    // The API's answer, kept byte for byte as the file nginx serves.
    const auto answerOf = [&](int port) {
        for (int i = 0; i < 600; ++i) {
            const int fd = welmora::connectLoopback(port);
            if (fd >= 0) {
                const std::string request = requestFor(target);
                ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                std::string raw;
                char bytes[65536];
                for (ssize_t got; (got = ::recv(fd, bytes, sizeof bytes, 0)) > 0;) raw.append(bytes, static_cast<std::size_t>(got));
                ::close(fd);
                if (raw.starts_with("HTTP/1.1 200")) return raw.substr(raw.find("\r\n\r\n") + 4);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        fail("nothing answers the note on port " + std::to_string(port));
    };
    startServe("welmora", WELMORA_EXE);
    const std::string answer = answerOf(servers.front()->port);
    if (baseline) {
        startServe("baseline", *baseline);
        if (answerOf(servers.back()->port) != answer) fail("the baseline answers other bytes");
    }
    const fs::path site = scratch.path() / "site";
    fs::create_directories(site / "api/v1/notes");
    std::ofstream(site / "api/v1/notes/long.md", std::ios::binary) << answer;
    Server& web = *servers.emplace_back(std::make_unique<Server>());
    web.name = "nginx";
    web.port = freeLoopbackPort();
    {
        const fs::path conf = scratch.path() / "nginx.conf";
        std::ofstream out(conf);
        if (::geteuid() == 0) out << "user root;\n";
        out << "worker_processes " << kServerThreads << ";\ndaemon off;\npid " << (scratch.path() / "nginx.pid").string() << ";\n"
            << "error_log " << (scratch.path() / "nginx-error.log").string() << ";\n"
            << "events { worker_connections 1024; }\n"
            << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
            << "  client_body_temp_path " << scratch.path().string() << "/body;\n"
            << "  proxy_temp_path " << scratch.path().string() << "/proxy;\n"
            << "  fastcgi_temp_path " << scratch.path().string() << "/fastcgi;\n"
            << "  uwsgi_temp_path " << scratch.path().string() << "/uwsgi;\n"
            << "  scgi_temp_path " << scratch.path().string() << "/scgi;\n"
            << "  default_type 'application/json; charset=utf-8';\n"
            << "  server {\n    listen 127.0.0.1:" << web.port << ";\n    root " << site.string() << ";\n  }\n}\n";
        out.close();
        web.process.emplace(*nginx, std::vector<std::string>{"-e", (scratch.path() / "nginx-error.log").string(), "-p", scratch.path().string(), "-c", conf.string()},
                            std::vector<std::string>{}, scratch.path() / "nginx.log");
    }
    if (answerOf(web.port) != answer) fail("nginx does not answer the note's bytes");

    std::printf("an answer of %.1f MB; steady: one reader of 170 KB/s; waiting: %d readers with 4 KB receive buffers that wait 4 s, then read 400 KB/s\n",
                static_cast<double>(answer.size()) / 1e6, kWaitingReaders);
    std::printf("load average before: %s\n", loadAverage().c_str());
    for (int round = 0; round < rounds; ++round) {
        std::printf("round %d\n", round + 1);
        std::vector<std::size_t> order(servers.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        if (round % 2 == 1) std::reverse(order.begin(), order.end());
        for (const std::size_t i : order) print(servers[i]->name.c_str(), "steady", steadyReader(servers[i]->port, target));
        for (const std::size_t i : order) print(servers[i]->name.c_str(), "waiting", waitingReaders(servers[i]->port, target));
    }
    std::printf("load average after: %s\n", loadAverage().c_str());
    return 0;
}
