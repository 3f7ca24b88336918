// The local API under load: `welmora serve` over a generated 10,000-note vault answers
// GET /api/v1/notes/<path>, and nginx, started in the same run on another loopback port, serves
// the very bytes of that answer as a static file; wrk drives both with 4 and with 64
// connections, alternating ours and nginx over several rounds. Like is compared with like: nginx
// runs as many workers as the server has event-loop threads, both keep connections alive, both
// answer the same body with the same Content-Type, and neither writes an access log (nginx's is
// off, the server has none). Prints the medians of requests per second, p50/p99 latency and the
// CPU time each spends per request, the medians of the rounds' ratios, the load average before
// and after, and p50/p99 of GET /api/v1/search?q=<word>. Then the transport on its own: 256
// connections opened at once, each sending one request (all answered? p99); a new client's GET
// p99 while 500 idle keep-alive connections are held open; and how long
// `serve` takes to stop after SIGTERM with 100 idle connections open.
//
// Options:
//   --baseline PROGRAM  another build's `welmora` (say, the main branch's), started beside ours
//                       on the same vault and measured in the same rounds, in turn with ours
//                       and nginx; its figures are printed beside ours.
#include "kit/support/process.hpp"
#include "support/baseline_argument.hpp"
#include "support/child_process.hpp"
#include "support/free_port.hpp"
#include "support/process_usage.hpp"
#include "support/scratch_folder.hpp"
#include "support/vault_generator.hpp"

#include <httplib.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>


namespace {

namespace fs = std::filesystem;
using welmora::processCPUSeconds;
using welmora::spawnChild;

constexpr std::size_t kNotes = 10000;
constexpr std::uint32_t kSeed = 20261213;
constexpr const char* kKey = "bench-key-not-secret";
constexpr int kSeconds = 4;
// Rounds of the four runs (ours and nginx, 4 and 64 connections), alternating.
constexpr int kRounds = 5;
// The event-loop threads `serve` keeps waiting (loopOptions in src/server/http_server.cpp); nginx
// gets as many workers.
constexpr int kServerThreads = 2;

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "server_bench: %s\n", message.c_str());
    std::exit(1);
}

using Child = welmora::ChildProcess;

void waitUntilAnswering(int port, const std::string& path) {
    httplib::Client client("127.0.0.1", port);
    for (int i = 0; i < 600; ++i) {
        if (auto response = client.Get(path.c_str()); response && response->status == 200) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    fail("server on port " + std::to_string(port) + " did not answer " + path);
}

struct Load {
    double requests = 0;
    double requestsPerSecond = 0;
    double p50ms = 0;
    double p99ms = 0;
};

double millisecondsOf(const std::string& text) {
    double value = std::atof(text.c_str());
    if (text.ends_with("us")) return value / 1000;
    if (text.ends_with("ms")) return value;
    if (text.ends_with("s")) return value * 1000;
    return value;
}

Load runWrk(const fs::path& wrk, const std::string& url, bool withKey, int seconds, int connections = 4) {
    std::vector<std::string> args{"-t2", "-c" + std::to_string(connections), "-d" + std::to_string(seconds) + "s", "--latency"};
    if (withKey) args.insert(args.end(), {"-H", std::string("Authorization: Bearer ") + kKey});
    args.push_back(url);
    welmora::process::Result result = welmora::process::run(wrk, args);
    if (!result.succeeded()) fail("wrk failed: " + result.errorOutput);
    if (result.output.find("Non-2xx") != std::string::npos) fail("non-2xx answers from " + url + "\n" + result.output);
    Load load;
    std::istringstream lines(result.output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string first, second;
        words >> first >> second;
        if (first == "Requests/sec:") load.requestsPerSecond = std::atof(second.c_str());
        if (second == "requests") load.requests = std::atof(first.c_str());
        if (first == "50%") load.p50ms = millisecondsOf(second);
        if (first == "99%") load.p99ms = millisecondsOf(second);
    }
    if (load.requestsPerSecond <= 0) fail("cannot read wrk's output:\n" + result.output);
    return load;
}

std::string encodedPath(const fs::path& relative) {
    std::string out;
    for (unsigned char c : relative.generic_string()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char buffer[4];
            std::snprintf(buffer, sizeof buffer, "%%%02X", c);
            out += buffer;
        }
    }
    return out;
}


// CPU seconds (user and system) the process `pid` and its children alive now have used.
double cpuSeconds(pid_t pid) {
    double total = processCPUSeconds(pid);
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child = 0;
    while (children >> child) total += processCPUSeconds(child);
    return total;
}

// wrk's load, and the CPU the server spent per request meanwhile (microseconds).
struct Measured {
    Load load;
    double cpuMicroseconds = 0;
};

Measured measure(const fs::path& wrk, pid_t server, const std::string& url, bool withKey, int seconds, int connections) {
    const double before = cpuSeconds(server);
    Measured measured{runWrk(wrk, url, withKey, seconds, connections)};
    measured.cpuMicroseconds = (cpuSeconds(server) - before) * 1e6 / std::max(measured.load.requests, 1.0);
    return measured;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The 1-, 5- and 15-minute load averages as /proc/loadavg gives them.
std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// The medians over the rounds of one server at one number of connections.
struct Medians {
    double requestsPerSecond = 0;
    double p50ms = 0;
    double p99ms = 0;
    double cpuMicroseconds = 0;
};

Medians mediansOf(const std::vector<Measured>& runs) {
    std::vector<double> rps, p50, p99, cpu;
    for (const Measured& run : runs) {
        rps.push_back(run.load.requestsPerSecond);
        p50.push_back(run.load.p50ms);
        p99.push_back(run.load.p99ms);
        cpu.push_back(run.cpuMicroseconds);
    }
    return Medians{median(rps), median(p50), median(p99), median(cpu)};
}

int connectNow(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<std::uint16_t>(port));
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) fail("cannot connect to port " + std::to_string(port));
    return fd;
}

bool sendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Whether a whole answer (head and Content-Length of body) is at the start of `raw`.
bool wholeAnswer(const std::string& raw) {
    const std::size_t headEnd = raw.find("\r\n\r\n");
    if (headEnd == std::string::npos) return false;
    std::string head = raw.substr(0, headEnd);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::size_t length = 0;
    if (const std::size_t at = head.find("\r\ncontent-length: "); at != std::string::npos) length = std::stoul(head.substr(at + 18));
    return raw.size() >= headEnd + 4 + length;
}

double percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())))];
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// One GET on a new connection; its milliseconds, or a negative number when no whole answer came.
double timedGet(int port, const std::string& request) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = connectNow(port);
    std::string raw;
    if (sendAll(fd, request)) {
        char buffer[16384];
        while (!wholeAnswer(raw)) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            raw.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    return wholeAnswer(raw) ? millisecondsSince(start) : -1;
}

struct Burst {
    int answered = 0;
    double p99ms = 0;
};

// `count` connections opened at once, each sending `request`: how many were answered, and the
// p99 of the time from the burst's start to each answer.
Burst burst(int port, const std::string& request, int count) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<int> sockets;
    for (int i = 0; i < count; ++i) sockets.push_back(connectNow(port));
    for (int fd : sockets) sendAll(fd, request);
    std::vector<std::string> received(sockets.size());
    std::vector<double> times;
    std::vector<bool> done(sockets.size(), false);
    int open = count;
    while (open > 0 && millisecondsSince(start) < 30000) {
        std::vector<pollfd> waiting;
        std::vector<std::size_t> which;
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            if (done[i]) continue;
            waiting.push_back({sockets[i], POLLIN, 0});
            which.push_back(i);
        }
        if (::poll(waiting.data(), waiting.size(), 1000) <= 0) continue;
        for (std::size_t k = 0; k < waiting.size(); ++k) {
            if (waiting[k].revents == 0) continue;
            const std::size_t i = which[k];
            char buffer[16384];
            const ssize_t got = ::recv(sockets[i], buffer, sizeof buffer, 0);
            if (got > 0) received[i].append(buffer, static_cast<std::size_t>(got));
            if (got > 0 && wholeAnswer(received[i])) times.push_back(millisecondsSince(start));
            if (got <= 0 || wholeAnswer(received[i])) {
                done[i] = true;
                --open;
            }
        }
    }
    for (int fd : sockets) ::close(fd);
    return Burst{static_cast<int>(times.size()), percentile(times, 0.99)};
}

// A new client's GET p99 over `tries` requests, each on a new connection, while `idle`
// connections are held open having sent one request and read its answer.
double p99WithIdleConnections(int port, const std::string& request, int idle, int tries) {
    std::vector<int> held;
    for (int i = 0; i < idle; ++i) {
        const int fd = connectNow(port);
        sendAll(fd, request);
        std::string raw;
        char buffer[16384];
        while (!wholeAnswer(raw)) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) fail("an idle connection got no answer");
            raw.append(buffer, static_cast<std::size_t>(got));
        }
        held.push_back(fd);
    }
    std::vector<double> times;
    for (int i = 0; i < tries; ++i) {
        const double ms = timedGet(port, request);
        if (ms < 0) fail("a new client got no answer beside the idle connections");
        times.push_back(ms);
    }
    for (int fd : held) ::close(fd);
    return percentile(times, 0.99);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace welmora;
    const std::optional<fs::path> baseline = baselineArgument(argc, argv, "server_bench");
    std::optional<fs::path> wrk = process::findInPath("wrk");
    std::optional<fs::path> nginx = process::findProgram("nginx", {"/usr/sbin"});
    if (!wrk || !nginx) fail("wrk and nginx are needed (scripts/install-deps bench)");

    ScratchFolder scratch("welmora-server-bench");
    fs::path vault = scratch.path() / "vault";
    generateVault(vault, kNotes, kSeed);
    const fs::path note = generatedNotePath(1234, kNotes);
    const std::string notePath = encodedPath(note);

    const int apiPort = freeLoopbackPort();
    Child serve(WELMORA_EXE, {"serve", vault.string(), "--port", std::to_string(apiPort)}, {std::string("WELMORA_API_KEY=") + kKey},
                scratch.path() / "serve.log");

    // The API's answer for the note, kept byte for byte as the file nginx serves.
    waitUntilAnswering(apiPort, "/health");
    std::string answer;
    {
        httplib::Client client("127.0.0.1", apiPort);
        auto response = client.Get(("/api/v1/notes/" + notePath).c_str(), {{"Authorization", std::string("Bearer ") + kKey}});
        if (!response || response->status != 200) fail("the API does not answer the note");
        if (response->get_header_value("Content-Type") != "application/json; charset=utf-8") fail("the note's answer has another Content-Type");
        answer = response->body;
    }
    // The baseline's server, on the same vault; its answer must be the same bytes.
    std::optional<Child> baseServe;
    int basePort = 0;
    if (baseline) {
        basePort = freeLoopbackPort();
        baseServe.emplace(*baseline, std::vector<std::string>{"serve", vault.string(), "--port", std::to_string(basePort)},
                          std::vector<std::string>{std::string("WELMORA_API_KEY=") + kKey}, scratch.path() / "serve-baseline.log");
        waitUntilAnswering(basePort, "/health");
        httplib::Client client("127.0.0.1", basePort);
        auto response = client.Get(("/api/v1/notes/" + notePath).c_str(), {{"Authorization", std::string("Bearer ") + kKey}});
        if (!response || response->status != 200 || response->body != answer) fail("the baseline does not answer the note's bytes");
    }
    const fs::path site = scratch.path() / "site";
    fs::create_directories(site);
    std::ofstream(site / "note.json", std::ios::binary) << answer;

    const int staticPort = freeLoopbackPort();
    fs::path conf = scratch.path() / "nginx.conf";
    {
        std::ofstream out(conf);
        if (::geteuid() == 0) out << "user root;\n";
        out << "worker_processes " << kServerThreads << ";\ndaemon off;\npid " << (scratch.path() / "nginx.pid").string() << ";\n"
            << "error_log " << (scratch.path() / "nginx-error.log").string() << ";\n"
            << "events { worker_connections 1024; }\n"
            << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n  keepalive_requests 1000000;\n"
            << "  client_body_temp_path " << scratch.path().string() << "/body;\n"
            << "  proxy_temp_path " << scratch.path().string() << "/proxy;\n"
            << "  fastcgi_temp_path " << scratch.path().string() << "/fastcgi;\n"
            << "  uwsgi_temp_path " << scratch.path().string() << "/uwsgi;\n"
            << "  scgi_temp_path " << scratch.path().string() << "/scgi;\n"
            << "  types { application/json json; }\n  charset utf-8;\n  charset_types application/json;\n"
            << "  server {\n    listen 127.0.0.1:" << staticPort << ";\n    root " << site.string() << ";\n  }\n}\n";
    }
    Child web(*nginx, {"-e", (scratch.path() / "nginx-error.log").string(), "-p", scratch.path().string(), "-c", conf.string()}, {},
              scratch.path() / "nginx.log");
    waitUntilAnswering(staticPort, "/note.json");
    {
        httplib::Client client("127.0.0.1", staticPort);
        auto response = client.Get("/note.json");
        if (!response || response->body != answer || response->get_header_value("Content-Type") != "application/json; charset=utf-8") {
            fail("nginx does not answer the note's bytes");
        }
    }

    const std::string apiURL = "http://127.0.0.1:" + std::to_string(apiPort) + "/api/v1/notes/" + notePath;
    const std::string staticURL = "http://127.0.0.1:" + std::to_string(staticPort) + "/note.json";
    const std::string baseURL = "http://127.0.0.1:" + std::to_string(basePort) + "/api/v1/notes/" + notePath;
    const std::string searchURL = "http://127.0.0.1:" + std::to_string(apiPort) + "/api/v1/search?q=lantern";

    // A short warm-up of each, then the measured runs, alternating ours and nginx, round by round.
    runWrk(*wrk, apiURL, true, 1);
    runWrk(*wrk, staticURL, false, 1);
    if (baseServe) runWrk(*wrk, baseURL, true, 1);
    const std::string loadBefore = loadAverage();
    std::vector<Measured> api4Runs, web4Runs, api64Runs, web64Runs, base4Runs, base64Runs;
    for (int round = 0; round < kRounds; ++round) {
        api4Runs.push_back(measure(*wrk, serve.pid(), apiURL, true, kSeconds, 4));
        if (baseServe) base4Runs.push_back(measure(*wrk, baseServe->pid(), baseURL, true, kSeconds, 4));
        web4Runs.push_back(measure(*wrk, web.pid(), staticURL, false, kSeconds, 4));
        api64Runs.push_back(measure(*wrk, serve.pid(), apiURL, true, kSeconds, 64));
        if (baseServe) base64Runs.push_back(measure(*wrk, baseServe->pid(), baseURL, true, kSeconds, 64));
        web64Runs.push_back(measure(*wrk, web.pid(), staticURL, false, kSeconds, 64));
    }
    if (baseServe) baseServe->stop();
    const std::string loadAfter = loadAverage();
    Load search = runWrk(*wrk, searchURL, true, kSeconds);

    // The transport on its own.
    const std::string noteRequest = "GET /api/v1/notes/" + notePath + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kKey + "\r\n\r\n";
    const Burst burst256 = burst(apiPort, noteRequest, 256);
    const double idleP99 = p99WithIdleConnections(apiPort, noteRequest, 500, 300);
    double stopSeconds = 0;
    {
        const int stopPort = freeLoopbackPort();
        Child second(WELMORA_EXE, {"serve", vault.string(), "--port", std::to_string(stopPort)}, {std::string("WELMORA_API_KEY=") + kKey},
                     scratch.path() / "serve-stop.log");
        waitUntilAnswering(stopPort, "/health");
        std::vector<int> idle;
        for (int i = 0; i < 100; ++i) idle.push_back(connectNow(stopPort));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stopSeconds = second.stop();
        for (int fd : idle) ::close(fd);
    }

    const Medians api4 = mediansOf(api4Runs), web4 = mediansOf(web4Runs), api64 = mediansOf(api64Runs), web64 = mediansOf(web64Runs);
    std::printf("server_bench: %zu notes, note %s (%zu-byte answer), %d rounds of %d s per run, medians\n", kNotes,
                note.generic_string().c_str(), answer.size(), kRounds, kSeconds);
    std::printf("  load average before %s, after %s (%u cores)\n", loadBefore.c_str(), loadAfter.c_str(), std::thread::hardware_concurrency());
    std::printf("  %-36s %12s %10s %10s %12s\n", "", "requests/s", "p50 ms", "p99 ms", "CPU/request");
    const auto row = [](const char* what, const Medians& m) {
        std::printf("  %-36s %12.0f %10.3f %10.3f %9.1f us\n", what, m.requestsPerSecond, m.p50ms, m.p99ms, m.cpuMicroseconds);
    };
    row("GET note, 4 connections (welmora)", api4);
    row("GET note, 4 connections (nginx)", web4);
    row("GET note, 64 connections (welmora)", api64);
    row("GET note, 64 connections (nginx)", web64);
    if (baseline) {
        row("GET note, 4 connections (baseline)", mediansOf(base4Runs));
        row("GET note, 64 connections (baseline)", mediansOf(base64Runs));
    }
    std::printf("  %-36s %12.0f %10.3f %10.3f\n", "GET /api/v1/search?q=lantern", search.requestsPerSecond, search.p50ms, search.p99ms);
    // Each ratio is the median of the rounds' own ratios: the two runs of a round are taken one
    // after the other, under much the same load from the rest of the machine.
    const auto ratio = [](const std::vector<Measured>& ours, const std::vector<Measured>& theirs, auto figure) {
        std::vector<double> ratios;
        for (std::size_t i = 0; i < ours.size(); ++i) ratios.push_back(figure(ours[i]) / std::max(figure(theirs[i]), 1e-9));
        return median(ratios);
    };
    const auto rps = [](const Measured& run) { return run.load.requestsPerSecond; };
    const auto cpu = [](const Measured& run) { return run.cpuMicroseconds; };
    const auto p99 = [](const Measured& run) { return run.load.p99ms; };
    std::printf("  welmora / nginx requests per second: %.2f with 4 connections, %.2f with 64 (goal >= 0.8 at both)\n",
                ratio(api4Runs, web4Runs, rps), ratio(api64Runs, web64Runs, rps));
    std::printf("  welmora / nginx CPU per request: %.2fx with 4 connections, %.2fx with 64 (goal <= 2x at both)\n",
                ratio(api4Runs, web4Runs, cpu), ratio(api64Runs, web64Runs, cpu));
    std::printf("  welmora / nginx p99: %.2f with 4 connections, %.2f with 64 (goal <= 2)\n", ratio(api4Runs, web4Runs, p99),
                ratio(api64Runs, web64Runs, p99));
    if (baseline) {
        std::printf("  baseline %s\n", baseline->c_str());
        std::printf("  baseline / nginx requests per second: %.2f with 4 connections, %.2f with 64\n", ratio(base4Runs, web4Runs, rps),
                    ratio(base64Runs, web64Runs, rps));
        std::printf("  baseline / nginx CPU per request: %.2fx with 4 connections, %.2fx with 64\n", ratio(base4Runs, web4Runs, cpu),
                    ratio(base64Runs, web64Runs, cpu));
        std::printf("  welmora / baseline CPU per request: %.2fx with 4 connections, %.2fx with 64\n", ratio(api4Runs, base4Runs, cpu),
                    ratio(api64Runs, base64Runs, cpu));
    }
    std::printf("  requests per second by round (welmora/nginx), 4 connections:");
    for (int round = 0; round < kRounds; ++round) {
        std::printf(" %.0f/%.0f", api4Runs[round].load.requestsPerSecond, web4Runs[round].load.requestsPerSecond);
    }
    std::printf("; 64 connections:");
    for (int round = 0; round < kRounds; ++round) {
        std::printf(" %.0f/%.0f", api64Runs[round].load.requestsPerSecond, web64Runs[round].load.requestsPerSecond);
    }
    std::printf("\n");
    std::printf("  256 connections at once, one GET each: %d answered, p99 %.1f ms\n", burst256.answered, burst256.p99ms);
    std::printf("  new client's GET p99 beside 500 idle keep-alive connections: %.2f ms (goal < 10)\n", idleP99);
    std::printf("  serve stops after SIGTERM with 100 idle connections in %.3f s (goal < 1)\n", stopSeconds);
    return 0;
}
