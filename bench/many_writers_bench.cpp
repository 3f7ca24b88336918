// Many writers beside a reader: `welmora serve` over a generated vault of 1,000 notes while 16,
// then 80, agents each write a note of 300 KB dense in wikilinks (about ten thousand: to notes of
// the vault, to their headings and to notes that do not exist), again and again for a round of writing,
// each waiting for its answer before it sends the next; beside them one client asks /health and
// reads a note of the vault in turn, each on a new connection. Prints, for each number of
// writers: the reader's latency (p50, p99 and the longest) for /health and for the note, the
// writes answered 200 and otherwise, and the bare closes (a connection ended without a byte of an
// answer) among the writers and the reader; the load average before and after each run.
//
// Goal: /health and the note read at most 50 ms at p99 with 80 writers, and no bare close.
//
// Options:
//   --baseline PROGRAM  another build's `welmora` (say, the build before a change), run through
//                       the same rounds in turn with ours, each on a server and vault of its own;
//                       its figures are printed beside ours.
#include "kit/support/descriptor_limit.hpp"
#include "support/baseline_argument.hpp"
#include "support/figures.hpp"
#include "support/loopback_client.hpp"
#include "support/machine_load.hpp"
#include "support/scratch_folder.hpp"
#include "support/served_vault.hpp"
#include "support/vault_generator.hpp"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using welmora::percentile;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kNotes = 1000;
constexpr std::uint32_t kSeed = 20261213;
constexpr const char* kKey = "bench-key-not-secret";
constexpr std::size_t kNoteBytes = 300 * 1024;
// How long the writers go on sending new writes; the writes under way at its end are waited for.
constexpr std::chrono::seconds kWriting{12};
// How long a client waits for an answer before it counts the request as unanswered.
constexpr std::chrono::seconds kPatience{180};

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "many_writers_bench: %s\n", message.c_str());
    std::exit(1);
}

using Outcome = welmora::LoopbackOutcome;

Outcome ask(int port, const std::string& request) { return welmora::askLoopback(port, request, kPatience); }

std::string request(const std::string& method, const std::string& target, const std::string& body = "") {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kKey + "\r\nConnection: close\r\n";
    if (!body.empty()) text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

// A note of kNoteBytes dense in links: to notes of the vault, to their headings with an alias,
// and to notes that do not exist.
std::string denseNote(int writer, int round) {
    std::string text = "# Writer " + std::to_string(writer) + ", write " + std::to_string(round) + "\n\n";
    for (std::size_t i = 0; text.size() < kNoteBytes; ++i) {
        const std::string target = welmora::generatedNotePath((i * 7919) % kNotes, kNotes).stem().string();
        text += "- [[" + target + "]] and [[" + target + "#Overview|its overview]] beside [[missing " + std::to_string(i % 500) + "]]\n";
    }
    return text;
}

struct Run {
    std::vector<double> healthMs;
    std::vector<double> readMs;
    int readsNotOk = 0;
    int writesOk = 0;
    int writesNotOk = 0;
    int writerBareCloses = 0;
    int readerBareCloses = 0;
    std::string loadBefore;
    std::string loadAfter;
};

// `program` serving a copy of the vault at `template_`, driven by `writers` writers and the reader.
Run measure(const fs::path& program, const fs::path& template_, const fs::path& scratch, int writers) {
    static int runs = 0;
    const fs::path folder = scratch / ("run" + std::to_string(++runs));
    fs::create_directories(folder);
    fs::copy(template_, folder / "vault", fs::copy_options::recursive);
    const welmora::ServedVault served = welmora::serveVault(program, folder / "vault", folder, kKey);
    const int port = served.port;
    std::string readTarget = "/api/v1/notes/";
    for (const char c : welmora::generatedNotePath(17, kNotes).generic_string()) readTarget += c == ' ' ? std::string("%20") : std::string(1, c);
    if (ask(port, request("GET", readTarget)).status != 200) fail("cannot read " + readTarget);

    Run run;
    run.loadBefore = welmora::loadAverage();
    std::mutex mutex;
    std::atomic<bool> writing = true;
    const auto end = Clock::now() + kWriting;
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            for (int round = 0; writing; ++round) {
                const std::string body = nlohmann::json{{"content", denseNote(w, round)}, {"mode", "overwrite"}}.dump();
                const Outcome outcome = ask(port, request("PUT", "/api/v1/notes/bench-writers/w" + std::to_string(w) + ".md", body));
                std::lock_guard lock(mutex);
                (outcome.status == 200 ? run.writesOk : run.writesNotOk) += 1;
                run.writerBareCloses += outcome.bareClose ? 1 : 0;
            }
        });
    }
    threads.emplace_back([&] {
        while (Clock::now() < end) {
            for (const bool health : {true, false}) {
                const Outcome outcome = ask(port, health ? request("GET", "/health") : request("GET", readTarget));
                std::lock_guard lock(mutex);
                (health ? run.healthMs : run.readMs).push_back(outcome.ms);
                run.readsNotOk += outcome.status == 200 ? 0 : 1;
                run.readerBareCloses += outcome.bareClose ? 1 : 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        writing = false;
    });
    for (std::thread& thread : threads) thread.join();
    run.loadAfter = welmora::loadAverage();
    welmora::stopServing(served);
    fs::remove_all(folder);
    return run;
}

void print(int writers, const char* build, const Run& run) {
    std::printf("%d writers, %s build:\n", writers, build);
    std::printf("  /health     p50 %8.1f ms  p99 %8.1f ms  max %8.1f ms  (%zu asked)\n", percentile(run.healthMs, 0.5),
                percentile(run.healthMs, 0.99), percentile(run.healthMs, 1.0), run.healthMs.size());
    std::printf("  note read   p50 %8.1f ms  p99 %8.1f ms  max %8.1f ms  (%zu asked)\n", percentile(run.readMs, 0.5),
                percentile(run.readMs, 0.99), percentile(run.readMs, 1.0), run.readMs.size());
    std::printf("  writes answered 200: %d, otherwise: %d; reads not 200: %d\n", run.writesOk, run.writesNotOk, run.readsNotOk);
    std::printf("  bare closes: %d of the writers' requests, %d of the reader's\n", run.writerBareCloses, run.readerBareCloses);
    std::printf("  load average before: %s, after: %s\n", run.loadBefore.c_str(), run.loadAfter.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<fs::path> baseline = welmora::baselineArgument(argc, argv, "many_writers_bench");
    // A descriptor for every client's connection, and more.
    welmora::raiseDescriptorLimit();

    welmora::ScratchFolder scratch("many_writers_bench");
    const fs::path vault = scratch.path() / "template";
    welmora::generateVault(vault, kNotes, kSeed);
    const std::string sample = denseNote(0, 0);
    std::size_t links = 0;
    for (std::size_t at = sample.find("[["); at != std::string::npos; at = sample.find("[[", at + 2)) ++links;
    std::printf("many_writers_bench: %zu notes; each writer overwrites its own note of %zu KB with %zu wikilinks for %lld s\n", kNotes,
                kNoteBytes / 1024, links, static_cast<long long>(kWriting.count()));
    std::printf("goal: /health and a note read at most 50 ms at p99 with 80 writers; no bare close\n\n");
    for (const int writers : {16, 80}) {
        // Taking turns: this build first with 16 writers, the baseline first with 80.
        const bool oursFirst = writers == 16 || !baseline;
        if (oursFirst) print(writers, "this", measure(WELMORA_EXE, vault, scratch.path(), writers));
        if (baseline) print(writers, "baseline", measure(*baseline, vault, scratch.path(), writers));
        if (!oursFirst) print(writers, "this", measure(WELMORA_EXE, vault, scratch.path(), writers));
    }
    return 0;
}
