// Connections that pipeline requests without a key and never read what comes back: 900 of them,
// each sending 100 requests at once, all closed and opened again every 4 s, against `welmora serve` under a descriptor
// limit of 1,024 (so that it holds at most 768 connections) and, in the same run, against nginx
// given as many connections; meanwhile a client asks GET /health on a new connection every 20 ms.
// Prints for each server the probe's latency (p50, p99, longest) and the probes answered 200 and
// otherwise, round by round and over all rounds, with the load average before and after. The
// rounds alternate the servers (ours first in one round, nginx first in the next). Goal: /health
// p50 and p99 at most twice nginx's.
//
// Like is compared with like: nginx runs as many workers as `serve` has event-loop threads (2),
// each with half of the 768 connections, and answers /health and the keyless requests with the
// very bytes and types `serve` answers them with (200 "ok"; 401 and the API's JSON error), with
// its defaults otherwise (keepalive_requests 1000) and no access log.
//
// Options:
//   --baseline PROGRAM  another build's `welmora`, attacked in the same rounds, after ours.
//   --rounds N          rounds of each server (default 3).
#include "kit/support/process.hpp"
#include "support/child_process.hpp"
#include "support/figures.hpp"
#include "support/free_port.hpp"
#include "support/loopback_client.hpp"
#include "support/machine_load.hpp"
#include "support/scratch_folder.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kKey = "bench-key-not-secret";
constexpr int kAttackers = 900;
constexpr int kAttackThreads = 4;
constexpr int kPipelined = 100;
constexpr auto kRenewal = std::chrono::seconds(4);
// The descriptor limit `serve` runs under: a quarter is kept for the vault, 768 for connections.
constexpr int kDescriptors = 1024;
constexpr int kConnections = 768;
constexpr int kServerThreads = 2;
// Each round: the attack alone for a while, then the probe beside it.
constexpr auto kWarmUp = std::chrono::seconds(3);
constexpr auto kProbing = std::chrono::seconds(8);
constexpr auto kProbeEvery = std::chrono::milliseconds(20);
constexpr auto kProbePatience = std::chrono::seconds(10);

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "pipelining_attack_bench: %s\n", message.c_str());
    std::exit(1);
}

void raiseOwnDescriptorLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

using Child = welmora::ChildProcess;

// What one request on a new connection got: its status (0: no whole answer), its head and body,
// and how long it took from connecting to the whole answer.
struct Asked {
    int status = 0;
    std::string contentType;
    std::string body;
    double ms = 0;
};

Asked ask(int port, const std::string& request, std::chrono::milliseconds patience) {
    Asked asked;
    const auto start = Clock::now();
    const int fd = welmora::connectLoopback(port);
    if (fd < 0) return asked;
    std::string_view left = request;
    while (!left.empty()) {
        const ssize_t sent = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
        if (sent <= 0) break;
        left.remove_prefix(static_cast<std::size_t>(sent));
    }
    std::string raw;
    const auto giveUp = start + patience;
    while (Clock::now() < giveUp) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        char bytes[16384];
        const ssize_t got = ::recv(fd, bytes, sizeof bytes, 0);
        if (got <= 0) break;
        raw.append(bytes, static_cast<std::size_t>(got));
        const std::size_t headEnd = raw.find("\r\n\r\n");
        if (headEnd == std::string::npos) continue;
        std::string head = raw.substr(0, headEnd);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::size_t length = 0;
        if (const std::size_t at = head.find("\r\ncontent-length: "); at != std::string::npos) length = std::stoul(head.substr(at + 18));
        if (raw.size() < headEnd + 4 + length || !raw.starts_with("HTTP/1.1 ")) continue;
        asked.status = std::stoi(raw.substr(9, 3));
        if (const std::size_t at = head.find("\r\ncontent-type: "); at != std::string::npos) {
            const std::size_t end = head.find("\r\n", at + 2);
            asked.contentType = raw.substr(at + 16, (end == std::string::npos ? head.size() : end) - at - 16);
        }
        asked.body = raw.substr(headEnd + 4, length);
        break;
    }
    asked.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    ::close(fd);
    return asked;
}

Asked askUntilAnswered(int port, const std::string& request) {
    for (int i = 0; i < 600; ++i) {
        Asked asked = ask(port, request, std::chrono::seconds(5));
        if (asked.status != 0) return asked;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    fail("nothing answers on port " + std::to_string(port));
}

const std::string kHealth = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
// What each attacking connection sends again and again: requests without a key, which the API
// refuses 401 once each has come whole.
const std::string kKeyless = "GET /api/v1/notes HTTP/1.1\r\nHost: x\r\n\r\n";

// Opens a connection to 127.0.0.1:`port` without waiting for it to be accepted; -1 when no
// socket could be had.
int openWithoutWaiting(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
}

// 900 connections, each sending 100 keyless requests in one pipeline and reading nothing; every
// 4 s all of them are closed and opened again, as a script that loops on them does.
class Attack {
public:
    explicit Attack(int port) {
        for (int i = 0; i < kPipelined; ++i) pipeline_ += kKeyless;
        for (int t = 0; t < kAttackThreads; ++t) {
            threads_.emplace_back([this, port] { run(port); });
        }
    }
    ~Attack() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        stopped_.notify_all();
        for (std::thread& thread : threads_) thread.join();
    }

private:
    void run(int port) {
        std::vector<int> connections;
        std::unique_lock lock(mutex_);
        while (!stop_) {
            lock.unlock();
            for (const int fd : connections) ::close(fd);
            connections.clear();
            for (int i = 0; i < kAttackers / kAttackThreads; ++i) {
                const int fd = openWithoutWaiting(port);
                if (fd < 0) continue;
                connections.push_back(fd);
            }
            // Sent once each connection is made (a connection the server has not taken yet
            // is made by the kernel all the same, and holds what is sent on it).
            for (const int fd : connections) {
                pollfd ready{fd, POLLOUT, 0};
                ::poll(&ready, 1, 1000);
                ::send(fd, pipeline_.data(), pipeline_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            lock.lock();
            stopped_.wait_for(lock, kRenewal, [&] { return stop_; });
        }
        lock.unlock();
        for (const int fd : connections) ::close(fd);
    }

    std::string pipeline_;
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

struct Probes {
    std::vector<double> ms;  // of the probes answered 200
    int ok = 0;
    int refused = 0;  // answered, not 200
    int unanswered = 0;
};

// Attacks `port` and probes /health beside the attack.
Probes attackAndProbe(int port) {
    Probes probes;
    Attack attack(port);
    std::this_thread::sleep_for(kWarmUp);
    const auto until = Clock::now() + kProbing;
    auto next = Clock::now();
    while (Clock::now() < until) {
        const Asked asked = ask(port, kHealth, kProbePatience);
        if (asked.status == 200) {
            ++probes.ok;
            probes.ms.push_back(asked.ms);
        } else if (asked.status != 0) {
            ++probes.refused;
        } else {
            ++probes.unanswered;
        }
        next += kProbeEvery;
        std::this_thread::sleep_until(std::max(next, Clock::now()));
    }
    return probes;
}

void printProbes(const char* who, const Probes& probes) {
    std::printf("  %-10s /health p50 %8.1f ms  p99 %8.1f ms  longest %8.1f ms   200: %4d  other: %3d  none: %3d\n", who,
                welmora::percentile(probes.ms, 0.5), welmora::percentile(probes.ms, 0.99), welmora::percentile(probes.ms, 1.0), probes.ok,
                probes.refused, probes.unanswered);
}

void add(Probes& all, const Probes& one) {
    all.ms.insert(all.ms.end(), one.ms.begin(), one.ms.end());
    all.ok += one.ok;
    all.refused += one.refused;
    all.unanswered += one.unanswered;
}

// `text` as an nginx string in single quotes; fails on what such a string cannot hold as is.
std::string nginxString(const std::string& text) {
    if (text.find_first_of("'\\$\n") != std::string::npos) fail("an answer nginx cannot repeat: " + text);
    return "'" + text + "'";
}

}  // namespace

int main(int argc, char** argv) {
    using namespace welmora;
    std::optional<fs::path> baseline;
    int rounds = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--baseline" && i + 1 < argc) {
            baseline = fs::absolute(argv[++i]);
        } else if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: pipelining_attack_bench [--baseline WELMORA] [--rounds N]\n");
            return 2;
        }
    }
    const std::optional<fs::path> nginx = process::findProgram("nginx", {"/usr/sbin"});
    if (!nginx) fail("nginx is needed (scripts/install-deps bench)");
    if (!fs::exists("/usr/bin/prlimit")) fail("prlimit (util-linux) is needed");
    ::signal(SIGPIPE, SIG_IGN);
    raiseOwnDescriptorLimit();

    ScratchFolder scratch("welmora-pipelining-bench");
    const fs::path vault = scratch.path() / "vault";
    fs::create_directories(vault);
    std::ofstream(vault / "a.md") << "# A\n\nA note.\n";

    // Ours (and the baseline's) under the descriptor limit, each over its own copy of the vault.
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
        const fs::path logs = scratch.path() / name;
        fs::create_directories(logs);
        fs::copy(vault, logs / "vault", fs::copy_options::recursive);
        server.process.emplace("/usr/bin/prlimit",
                               std::vector<std::string>{"--nofile=" + std::to_string(kDescriptors) + ":" + std::to_string(kDescriptors),
                                                        program.string(), "serve", (logs / "vault").string(), "--port",
                                                        std::to_string(server.port)},
                               std::vector<std::string>{std::string("WELMORA_API_KEY=") + kKey, "XDG_CACHE_HOME=" + (logs / "cache").string()},
                               logs / "serve.log");
    };
    startServe("welmora", WELMORA_EXE);
    if (baseline) startServe("baseline", *baseline);
    const Asked health = askUntilAnswered(servers.front()->port, kHealth);
    const Asked keyless = askUntilAnswered(servers.front()->port, "GET /api/v1/notes HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    if (health.status != 200 || keyless.status != 401) fail("serve does not answer /health 200 and a keyless request 401");
    for (const auto& server : servers) askUntilAnswered(server->port, kHealth);

    // nginx answers the same bytes with the same types.
    Server& web = *servers.emplace_back(std::make_unique<Server>());
    web.name = "nginx";
    web.port = freeLoopbackPort();
    {
        const fs::path conf = scratch.path() / "nginx.conf";
        std::ofstream out(conf);
        if (::geteuid() == 0) out << "user root;\n";
        out << "worker_processes " << kServerThreads << ";\ndaemon off;\npid " << (scratch.path() / "nginx.pid").string() << ";\n"
            << "worker_rlimit_nofile " << kDescriptors << ";\n"
            << "error_log " << (scratch.path() / "nginx-error.log").string() << ";\n"
            << "events { worker_connections " << kConnections / kServerThreads << "; }\n"
            << "http {\n  access_log off;\n"
            << "  client_body_temp_path " << scratch.path().string() << "/body;\n"
            << "  proxy_temp_path " << scratch.path().string() << "/proxy;\n"
            << "  fastcgi_temp_path " << scratch.path().string() << "/fastcgi;\n"
            << "  uwsgi_temp_path " << scratch.path().string() << "/uwsgi;\n"
            << "  scgi_temp_path " << scratch.path().string() << "/scgi;\n"
            << "  server {\n    listen 127.0.0.1:" << web.port << ";\n"
            << "    location = /health { default_type " << nginxString(health.contentType) << "; return 200 " << nginxString(health.body) << "; }\n"
            << "    location / { default_type " << nginxString(keyless.contentType) << "; return 401 " << nginxString(keyless.body) << "; }\n"
            << "  }\n}\n";
        out.close();
        web.process.emplace(*nginx, std::vector<std::string>{"-e", (scratch.path() / "nginx-error.log").string(), "-p", scratch.path().string(), "-c", conf.string()},
                            std::vector<std::string>{}, scratch.path() / "nginx.log");
    }
    const Asked webHealth = askUntilAnswered(web.port, kHealth);
    const Asked webKeyless = ask(web.port, "GET /api/v1/notes HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", std::chrono::seconds(5));
    if (webHealth.body != health.body || webHealth.contentType != health.contentType || webKeyless.status != 401 ||
        webKeyless.body != keyless.body || webKeyless.contentType != keyless.contentType) {
        fail("nginx does not answer as serve does");
    }

    std::printf("%d connections pipelining %d keyless requests each and reading nothing, all renewed every %d s; /health asked every %d ms\n",
                kAttackers, kPipelined, static_cast<int>(kRenewal.count()), static_cast<int>(kProbeEvery.count()));
    std::printf("serve under a descriptor limit of %d (%d connections); nginx with %d workers of %d connections\n", kDescriptors, kConnections,
                kServerThreads, kConnections / kServerThreads);
    std::printf("load average before: %s\n", loadAverage().c_str());
    std::vector<Probes> all(servers.size());
    for (int round = 0; round < rounds; ++round) {
        std::printf("round %d\n", round + 1);
        // Ours first in one round, nginx first in the next.
        std::vector<std::size_t> order(servers.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        if (round % 2 == 1) std::reverse(order.begin(), order.end());
        for (const std::size_t i : order) {
            const Probes probes = attackAndProbe(servers[i]->port);
            printProbes(servers[i]->name.c_str(), probes);
            add(all[i], probes);
            // The attack's connections drain before the next server is attacked.
            std::this_thread::sleep_for(std::chrono::seconds(2));
        }
    }
    std::printf("all rounds\n");
    for (std::size_t i = 0; i < servers.size(); ++i) printProbes(servers[i]->name.c_str(), all[i]);
    const Probes& ours = all.front();
    const Probes& theirs = all.back();
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("  welmora / nginx /health p50: %.2f, p99: %.2f (goal <= 2 at both)\n",
                ratio(percentile(ours.ms, 0.5), percentile(theirs.ms, 0.5)), ratio(percentile(ours.ms, 0.99), percentile(theirs.ms, 0.99)));
    std::printf("load average after: %s\n", loadAverage().c_str());
    return 0;
}
