// What one write of a note costs the local server, beside the reader page of the same note: a
// `welmora serve` over a small vault takes PUTs of a note of each shape (prose, text dense with
// wikilinks, frontmatter with CRLF line ends), each followed at once by a GET of the note; the
// server's CPU time per PUT and per GET (from /proc, summed over the requests) is printed beside
// the CPU time of `welmora --dump` of the same note (its whole process, median of the runs), and
// beside a GET whose answer is kept (the note unchanged and settled). `--baseline WELMORA` runs
// another build's `serve` (say, the build before a change) on its own copy of the vault in the
// same rounds, taking turns with ours, and its `--dump` too.
// Goals: a PUT within 1.2 times `welmora --dump` of the same note, and a GET right after it
// costing no more than a read that parses nothing (far below the PUT).
#include "support/baseline_argument.hpp"
#include "support/child_process.hpp"
#include "support/figures.hpp"
#include "support/free_port.hpp"
#include "support/machine_load.hpp"
#include "support/process_usage.hpp"
#include "support/scratch_folder.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using welmora::median;

namespace fs = std::filesystem;

constexpr const char* kKey = "note-write-bench-key";
constexpr int kRounds = 3;
constexpr int kWritesPerRound = 8;
constexpr int kDumps = 5;

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "note_write_bench: %s\n", message.c_str());
    std::exit(1);
}

struct Shape {
    std::string name;
    std::string text;
};

std::vector<Shape> shapes() {
    std::string prose;
    for (int i = 0; prose.size() < 1'500'000; ++i) {
        if (i % 40 == 0) prose += "\n## Section " + std::to_string(i / 40) + "\n\n";
        prose += "A line of ordinary prose with **bold**, _emphasis_, `code` and a [[note " + std::to_string(i % 30) +
                 "]] now and then, as notes are written.\n";
        if (i % 5 == 4) prose += "\n";
    }
    std::string dense;
    for (int i = 0; dense.size() < 1'000'000; ++i) {
        dense += "[[note " + std::to_string(i % 30) + "|shown " + std::to_string(i) + "]] [[note " + std::to_string(i % 7) + "#Part]] #tag" +
                 std::to_string(i % 11) + " ";
        if (i % 8 == 7) dense += "\n\n";
    }
    std::string crlf = "---\r\ntitle: Windows note\r\ntags: [one, two]\r\naliases:\r\n  - other name\r\n---\r\n";
    for (int i = 0; crlf.size() < 200'000; ++i) crlf += "Line " + std::to_string(i) + " with [[note " + std::to_string(i % 30) + "]].\r\n";
    return {{"prose 1.5 MB", prose}, {"link-dense 1 MB", dense}, {"frontmatter, CRLF 200 KB", crlf}};
}

// The CPU seconds of one `welmora --dump NOTE` run, its whole process.
double dumpCPU(const fs::path& program, const fs::path& note, const fs::path& scratch) {
    const pid_t pid = welmora::spawnChild(program, {"--dump", note.string()}, {}, "/dev/null", scratch / "dump.err");
    int status = 0;
    struct rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("welmora --dump failed");
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

class Server {
public:
    Server(const std::string& label, const fs::path& program, const fs::path& vault, const fs::path& scratch)
        : label_(label), port_(welmora::freeLoopbackPort()) {
        pid_ = welmora::spawnChild(program, {"serve", vault.string(), "--port", std::to_string(port_)},
                                   {std::string("WELMORA_API_KEY=") + kKey}, scratch / (label + "-serve.log"), scratch / (label + "-serve.err"));
        client_.emplace("127.0.0.1", port_);
        client_->set_read_timeout(120, 0);
        for (int i = 0; i < 1200; ++i) {
            if (auto answer = client_->Get("/api/v1/notes/note%200.md", headers()); answer && answer->status == 200) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        fail(label + " serve did not answer");
    }
    ~Server() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    const std::string& label() const { return label_; }

    // The CPU seconds the server spent on `request`, and its answer.
    template <typename Request>
    std::pair<double, std::string> measured(Request request) {
        const double before = welmora::processCPUSeconds(pid_);
        httplib::Result answer = request(*client_);
        const double spent = welmora::processCPUSeconds(pid_) - before;
        if (!answer || answer->status != 200) fail(label_ + ": a request failed");
        return {spent, answer->body};
    }
    std::pair<double, std::string> put(const std::string& path, const std::string& text) {
        const std::string body = nlohmann::json{{"content", text}, {"mode", "overwrite"}}.dump();
        return measured([&](httplib::Client& client) { return client.Put(("/api/v1/notes/" + path).c_str(), headers(), body, "application/json"); });
    }
    std::pair<double, std::string> get(const std::string& path) {
        return measured([&](httplib::Client& client) { return client.Get(("/api/v1/notes/" + path).c_str(), headers()); });
    }

private:
    static httplib::Headers headers() { return {{"Authorization", std::string("Bearer ") + kKey}}; }
    std::string label_;
    int port_;
    pid_t pid_ = -1;
    std::optional<httplib::Client> client_;
};

struct Figures {
    double put = 0, getAfter = 0, keptGet = 0, dump = 0;  // CPU ms per request or run
};

void makeVault(const fs::path& vault) {
    fs::create_directories(vault);
    for (int i = 0; i < 30; ++i) std::ofstream(vault / ("note " + std::to_string(i) + ".md")) << "# Note " << i << "\n\n## Part\n\ntext\n";
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<fs::path> baseline = welmora::baselineArgument(argc, argv, "note_write_bench");
    welmora::ScratchFolder scratch("welmora-note-write-bench");
    const std::string loadBefore = welmora::loadAverage();

    struct Build {
        std::string label;
        fs::path program;
        fs::path vault;
        std::unique_ptr<Server> server;
    };
    std::vector<Build> builds;
    builds.push_back({"this build", WELMORA_EXE, scratch.path() / "vault", nullptr});
    if (baseline) builds.push_back({"baseline", *baseline, scratch.path() / "vault-baseline", nullptr});
    for (Build& build : builds) {
        makeVault(build.vault);
        build.server = std::make_unique<Server>(build.label, build.program, build.vault, scratch.path());
    }

    std::printf("note_write_bench: CPU ms per request of `serve` (PUT, then GET at once; %d rounds of %d, builds taking turns)\n", kRounds,
                kWritesPerRound);
    std::printf("load average before: %s\n", loadBefore.c_str());
    for (const Shape& shape : shapes()) {
        const std::string path = "written.md";
        const fs::path alone = scratch.path() / "alone.md";
        std::ofstream(alone, std::ios::binary) << shape.text;
        std::vector<std::vector<double>> puts(builds.size()), gets(builds.size()), dumps(builds.size());
        std::vector<std::string> answers(builds.size());
        for (int round = 0; round < kRounds; ++round) {
            for (std::size_t b = 0; b < builds.size(); ++b) {
                double put = 0, get = 0;
                for (int i = 0; i < kWritesPerRound; ++i) {
                    // Each PUT changes the note (its last line), as an agent's writes do.
                    const std::string text = shape.text + "\nwrite " + std::to_string(round * kWritesPerRound + i) + "\n";
                    auto [putCPU, putAnswer] = builds[b].server->put(path, text);
                    auto [getCPU, getAnswer] = builds[b].server->get(path);
                    if (getAnswer != putAnswer && b == 0) fail("the GET after a PUT answered other bytes than the PUT");
                    put += putCPU;
                    get += getCPU;
                }
                puts[b].push_back(put * 1000 / kWritesPerRound);
                gets[b].push_back(get * 1000 / kWritesPerRound);
                for (int d = 0; d < (kDumps + kRounds - 1) / kRounds; ++d) dumps[b].push_back(dumpCPU(builds[b].program, alone, scratch.path()) * 1000);
            }
        }
        // A read that parses nothing: the note unchanged and settled, its answer kept.
        std::this_thread::sleep_for(std::chrono::milliseconds(2100));
        std::vector<double> kept(builds.size());
        for (std::size_t b = 0; b < builds.size(); ++b) {
            builds[b].server->get(path);
            double sum = 0;
            for (int i = 0; i < kWritesPerRound; ++i) sum += builds[b].server->get(path).first;
            kept[b] = sum * 1000 / kWritesPerRound;
        }
        std::printf("\n%s:\n", shape.name.c_str());
        std::vector<Figures> figures(builds.size());
        for (std::size_t b = 0; b < builds.size(); ++b) {
            Figures& f = figures[b];
            f = {median(puts[b]), median(gets[b]), kept[b], median(dumps[b])};
            std::printf("  %-10s PUT %7.1f   GET after it %6.1f   kept GET %5.1f   welmora --dump %7.1f   PUT/dump %.2f (goal <= 1.2: %s)\n",
                        builds[b].label.c_str(), f.put, f.getAfter, f.keptGet, f.dump, f.put / f.dump, f.put <= 1.2 * f.dump ? "met" : "NOT met");
        }
        if (builds.size() == 2) {
            std::printf("  this build / baseline: PUT %.2f, GET after it %.2f\n", figures[0].put / figures[1].put,
                        figures[0].getAfter / figures[1].getAfter);
        }
    }
    std::printf("\nload average after: %s\n", welmora::loadAverage().c_str());
    return 0;
}
