// Readers of a note while it is written: `welmora serve` over a generated vault of 1,000 notes
// and a note of 1.6 MB dense in wikilinks (about 30,000: to notes of the vault, to their headings
// and to notes that do not exist). Each round takes two steps in turn, on a note settled before
// each (written more than two seconds earlier):
//  - the write alone (its peer): one PUT of a new text of the note;
//  - the same write with 20 readers asking for the note at once, 0.1 s after the PUT was sent.
// For each step: the server's CPU time (from /proc, from before the PUT until half a second after
// the last answer, so that work the step leaves behind counts) and the growth of its peak
// resident memory (reset before the step: `echo 5 > /proc/PID/clear_refs`, then VmHWM beside
// VmRSS). Printed: the medians over the rounds, what the readers add to the write (the second
// step less the first) as times the write alone, whether every reader was answered 200 with one
// whole version of the note, and the load average before and after.
//
// Goal: 20 readers arriving during a write add at most what the write itself costs, in CPU and
// in peak memory (both ratios at most 1).
//
// Options:
//   --baseline PROGRAM  another build's `welmora` (say, the build before a change), measured
//                       in the same rounds on a server of its own, taking turns with ours; its
//                       figures are printed beside ours.
#include "kit/support/descriptor_limit.hpp"
#include "support/baseline_argument.hpp"
#include "support/figures.hpp"
#include "support/loopback_client.hpp"
#include "support/machine_load.hpp"
#include "support/process_usage.hpp"
#include "support/scratch_folder.hpp"
#include "support/served_vault.hpp"
#include "support/vault_generator.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using welmora::median;

namespace fs = std::filesystem;

constexpr std::size_t kNotes = 1000;
constexpr std::uint32_t kSeed = 20270115;
constexpr const char* kKey = "bench-key-not-secret";
constexpr std::size_t kNoteBytes = 1600 * 1000;
constexpr int kReaders = 20;
constexpr int kRounds = 5;
constexpr std::chrono::milliseconds kReadersAfter{100};
constexpr std::chrono::milliseconds kSettle{2300};
constexpr std::chrono::seconds kPatience{180};

// The note's `version`th text: lists of links to notes of the vault, to their headings with an
// alias, and to notes that do not exist, about 53 bytes a link; its version in its first line.
std::string noteText(int version) {
    std::string text = "# A note dense in links, version " + std::to_string(version) + "\n\n";
    for (std::size_t i = 0; text.size() < kNoteBytes; ++i) {
        const std::string target = welmora::generatedNotePath((i * 7919 + static_cast<std::size_t>(version)) % kNotes, kNotes).stem().string();
        switch (i % 3) {
            case 0: text += "- [[" + target + "]] is one of the notes this list names\n"; break;
            case 1: text += "- [[" + target + "#Overview|its overview]], once more\n"; break;
            default: text += "- [[missing " + std::to_string(i % 500) + "]], not written yet\n"; break;
        }
    }
    return text;
}

std::string request(const std::string& method, const std::string& target, const std::string& body = "") {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kKey + "\r\nConnection: close\r\n";
    if (!body.empty()) text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

// The version a note answer holds, or -1 when it is not one whole version of the note.
int versionOf(const std::string& answer) {
    const nlohmann::json record = nlohmann::json::parse(answer, nullptr, false);
    if (!record.is_object() || !record["content"].is_string()) return -1;
    const std::string content = record["content"];
    const std::string head = "# A note dense in links, version ";
    if (!content.starts_with(head)) return -1;
    const int version = std::atoi(content.c_str() + head.size());
    return content == noteText(version) ? version : -1;
}

struct Step {
    double cpu = 0;     // seconds
    double peakMB = 0;  // growth of the peak above what the server held before
    bool whole = true;  // every answer 200, every reader's one whole version
};

struct Server {
    std::string label;
    welmora::ServedVault served;
    int version = 0;
    std::vector<double> writeCPU{}, writePeak{}, crowdCPU{}, crowdPeak{};
    bool whole = true;

    // One step: a PUT of the note's next version, with `readers` asking for the note at once
    // `kReadersAfter` after it was sent.
    Step step(int readers) {
        const int written = ++version;
        const std::string body = nlohmann::json{{"content", noteText(written)}, {"mode", "overwrite"}}.dump();
        const pid_t pid = served.pid;
        const int port = served.port;
        welmora::resetProcessPeak(pid);
        const double heldBefore = welmora::processMegabytes(pid, "VmRSS");
        const double cpuBefore = welmora::processCPUSeconds(pid);
        std::latch ready(readers + 1);
        std::vector<welmora::LoopbackOutcome> outcomes(readers);
        std::vector<std::thread> threads;
        for (int i = 0; i < readers; ++i) {
            threads.emplace_back([&, i] {
                ready.arrive_and_wait();
                outcomes[i] = welmora::askLoopback(port, request("GET", "/api/v1/notes/big.md"), kPatience);
            });
        }
        auto put = std::async(std::launch::async, [&] { return welmora::askLoopback(port, request("PUT", "/api/v1/notes/big.md", body), kPatience); });
        if (readers > 0) std::this_thread::sleep_for(kReadersAfter);
        ready.arrive_and_wait();
        for (std::thread& thread : threads) thread.join();
        const welmora::LoopbackOutcome written_ = put.get();
        // Work the step set going (memory handed back, indexes kept) counts too.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        Step step;
        step.cpu = welmora::processCPUSeconds(pid) - cpuBefore;
        step.peakMB = welmora::processMegabytes(pid, "VmHWM") - heldBefore;
        step.whole = written_.status == 200;
        for (const welmora::LoopbackOutcome& outcome : outcomes) {
            // Each reader has the version before the write or the one it wrote, whole.
            const int seen = outcome.status == 200 && outcome.whole ? versionOf(outcome.body) : -1;
            step.whole = step.whole && (seen == written || seen == written - 1);
        }
        // Settled again before the next step, as a note written a while ago is.
        std::this_thread::sleep_for(kSettle);
        return step;
    }
};

void measureRound(Server& server, bool crowdFirst) {
    for (int turn = 0; turn < 2; ++turn) {
        const bool crowd = (turn == 0) == crowdFirst;
        const Step step = server.step(crowd ? kReaders : 0);
        (crowd ? server.crowdCPU : server.writeCPU).push_back(step.cpu);
        (crowd ? server.crowdPeak : server.writePeak).push_back(step.peakMB);
        server.whole = server.whole && step.whole;
    }
}

void print(const Server& server) {
    const double writeCPU = median(server.writeCPU), crowdCPU = median(server.crowdCPU);
    const double writePeak = median(server.writePeak), crowdPeak = median(server.crowdPeak);
    std::printf("%s build:\n", server.label.c_str());
    std::printf("  write alone:            CPU %6.0f ms  peak +%6.1f MB\n", writeCPU * 1000, writePeak);
    std::printf("  write with %d readers:  CPU %6.0f ms  peak +%6.1f MB\n", kReaders, crowdCPU * 1000, crowdPeak);
    std::printf("  the readers add:        CPU %6.0f ms (%.2f times the write)  peak +%6.1f MB (%.2f times the write)\n",
                (crowdCPU - writeCPU) * 1000, writeCPU > 0 ? (crowdCPU - writeCPU) / writeCPU : 0.0, crowdPeak - writePeak,
                writePeak > 0 ? (crowdPeak - writePeak) / writePeak : 0.0);
    std::printf("  every answer 200 and one whole version of the note: %s\n", server.whole ? "yes" : "NO");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<fs::path> baseline = welmora::baselineArgument(argc, argv, "readers_during_write_bench");
    welmora::raiseDescriptorLimit();

    welmora::ScratchFolder scratch("readers_during_write_bench");
    const fs::path vault = scratch.path() / "template";
    welmora::generateVault(vault, kNotes, kSeed);
    const std::string note = noteText(0);
    std::ofstream(vault / "big.md", std::ios::binary) << note;
    std::size_t links = 0;
    for (std::size_t at = note.find("[["); at != std::string::npos; at = note.find("[[", at + 2)) ++links;
    std::printf("readers_during_write_bench: %zu notes and one of %zu KB with %zu wikilinks; each round a PUT of a new text alone and "
                "with %d readers 0.1 s after it, in turn, %d rounds (medians)\n",
                kNotes, note.size() / 1000, links, kReaders, kRounds);
    std::printf("goal: the readers add at most what the write costs, in CPU and in peak memory\n\n");

    std::vector<Server> servers;
    servers.emplace_back().label = "this";
    if (baseline) servers.emplace_back().label = "baseline";
    for (std::size_t s = 0; s < servers.size(); ++s) {
        const fs::path folder = scratch.path() / servers[s].label;
        fs::create_directories(folder);
        fs::copy(vault, folder / "vault", fs::copy_options::recursive);
        servers[s].served = welmora::serveVault(s == 0 ? fs::path(WELMORA_EXE) : *baseline, folder / "vault", folder, kKey);
    }
    std::this_thread::sleep_for(kSettle);
    const std::string loadBefore = welmora::loadAverage();
    for (int round = 0; round < kRounds; ++round) {
        // Taking turns: which server goes first, and which step, changes every round.
        for (std::size_t s = 0; s < servers.size(); ++s) {
            Server& server = servers[(s + static_cast<std::size_t>(round)) % servers.size()];
            measureRound(server, round % 2 == 0);
        }
    }
    const std::string loadAfter = welmora::loadAverage();
    for (const Server& server : servers) {
        print(server);
        welmora::stopServing(server.served);
    }
    std::printf("load average before: %s, after: %s\n", loadBefore.c_str(), loadAfter.c_str());
    return 0;
}
