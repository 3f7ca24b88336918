// The local API under load: `welmora serve` over a generated 10,000-note vault answers
// GET /api/v1/notes/<path>, and nginx, started in the same run on another loopback port, serves
// the same note file as a static file (one worker); wrk drives both with 4 and with 64
// connections. Prints requests per second and p50/p99 latency of each, their ratios, and
// p50/p99 of GET /api/v1/search?q=<word>.
#include "kit/support/process.hpp"
#include "support/child_process.hpp"
#include "support/scratch_folder.hpp"
#include "support/vault_generator.hpp"

#include <httplib.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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
using welmora::spawnChild;

constexpr std::size_t kNotes = 10000;
constexpr std::uint32_t kSeed = 20261213;
constexpr const char* kKey = "bench-key-not-secret";
constexpr int kSeconds = 8;

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "server_bench: %s\n", message.c_str());
    std::exit(1);
}

int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        fail("no free port");
    }
    int port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// A child process that runs until the benchmark ends it.
class Child {
public:
    Child(const fs::path& program, const std::vector<std::string>& arguments, const std::vector<std::string>& extraEnvironment, const fs::path& log)
        : pid_(spawnChild(program, arguments, extraEnvironment, log, log.string() + ".err")) {}
    ~Child() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

private:
    pid_t pid_ = -1;
};

void waitUntilAnswering(int port, const std::string& path) {
    httplib::Client client("127.0.0.1", port);
    for (int i = 0; i < 600; ++i) {
        if (auto response = client.Get(path.c_str()); response && response->status == 200) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    fail("server on port " + std::to_string(port) + " did not answer " + path);
}

struct Load {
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

}  // namespace

int main() {
    using namespace welmora;
    std::optional<fs::path> wrk = process::findInPath("wrk");
    std::optional<fs::path> nginx = process::findProgram("nginx", {"/usr/sbin"});
    if (!wrk || !nginx) fail("wrk and nginx are needed (scripts/install-deps bench)");

    ScratchFolder scratch("welmora-server-bench");
    fs::path vault = scratch.path() / "vault";
    generateVault(vault, kNotes, kSeed);
    const fs::path note = generatedNotePath(1234, kNotes);
    const std::string notePath = encodedPath(note);

    const int apiPort = freePort();
    Child serve(WELMORA_EXE, {"serve", vault.string(), "--port", std::to_string(apiPort)}, {std::string("WELMORA_API_KEY=") + kKey},
                scratch.path() / "serve.log");

    const int staticPort = freePort();
    fs::path conf = scratch.path() / "nginx.conf";
    {
        std::ofstream out(conf);
        if (::geteuid() == 0) out << "user root;\n";
        out << "worker_processes 1;\ndaemon off;\npid " << (scratch.path() / "nginx.pid").string() << ";\n"
            << "error_log " << (scratch.path() / "nginx-error.log").string() << ";\n"
            << "events { worker_connections 1024; }\n"
            << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n  keepalive_requests 1000000;\n"
            << "  client_body_temp_path " << scratch.path().string() << "/body;\n"
            << "  proxy_temp_path " << scratch.path().string() << "/proxy;\n"
            << "  fastcgi_temp_path " << scratch.path().string() << "/fastcgi;\n"
            << "  uwsgi_temp_path " << scratch.path().string() << "/uwsgi;\n"
            << "  scgi_temp_path " << scratch.path().string() << "/scgi;\n"
            << "  types { text/markdown md; }\n"
            << "  server {\n    listen 127.0.0.1:" << staticPort << ";\n    root " << vault.string() << ";\n  }\n}\n";
    }
    Child web(*nginx, {"-e", (scratch.path() / "nginx-error.log").string(), "-p", scratch.path().string(), "-c", conf.string()}, {},
              scratch.path() / "nginx.log");

    waitUntilAnswering(staticPort, "/" + notePath);
    waitUntilAnswering(apiPort, "/health");
    {
        httplib::Client client("127.0.0.1", apiPort);
        auto response = client.Get(("/api/v1/notes/" + notePath).c_str(), {{"Authorization", std::string("Bearer ") + kKey}});
        if (!response || response->status != 200) fail("the API does not answer the note");
    }

    const std::string apiURL = "http://127.0.0.1:" + std::to_string(apiPort) + "/api/v1/notes/" + notePath;
    const std::string staticURL = "http://127.0.0.1:" + std::to_string(staticPort) + "/" + notePath;
    const std::string searchURL = "http://127.0.0.1:" + std::to_string(apiPort) + "/api/v1/search?q=lantern";

    // A short warm-up of each, then the measured runs, alternating.
    runWrk(*wrk, apiURL, true, 1);
    runWrk(*wrk, staticURL, false, 1);
    Load api = runWrk(*wrk, apiURL, true, kSeconds);
    Load web1 = runWrk(*wrk, staticURL, false, kSeconds);
    Load api64 = runWrk(*wrk, apiURL, true, kSeconds, 64);
    Load web64 = runWrk(*wrk, staticURL, false, kSeconds, 64);
    Load search = runWrk(*wrk, searchURL, true, kSeconds);

    std::printf("server_bench: %zu notes, %d s per run, note %s\n", kNotes, kSeconds, note.generic_string().c_str());
    std::printf("  %-34s %12s %10s %10s\n", "", "requests/s", "p50 ms", "p99 ms");
    std::printf("  %-34s %12.0f %10.3f %10.3f\n", "GET /api/v1/notes/<path> (welmora)", api.requestsPerSecond, api.p50ms, api.p99ms);
    std::printf("  %-34s %12.0f %10.3f %10.3f\n", "GET /<path> (nginx, static file)", web1.requestsPerSecond, web1.p50ms, web1.p99ms);
    std::printf("  %-34s %12.0f %10.3f %10.3f\n", "GET /api/v1/search?q=lantern", search.requestsPerSecond, search.p50ms, search.p99ms);
    std::printf("  %-34s %12.0f %10.3f %10.3f\n", "GET note, 64 connections (welmora)", api64.requestsPerSecond, api64.p50ms, api64.p99ms);
    std::printf("  %-34s %12.0f %10.3f %10.3f\n", "GET note, 64 connections (nginx)", web64.requestsPerSecond, web64.p50ms, web64.p99ms);
    std::printf("  welmora / nginx requests per second: %.2f with 4 connections, %.2f with 64 (goal >= 0.6)\n",
                api.requestsPerSecond / web1.requestsPerSecond, api64.requestsPerSecond / web64.requestsPerSecond);
    return 0;
}
