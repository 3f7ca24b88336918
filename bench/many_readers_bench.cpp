// Many readers of one big note: `welmora serve` over a generated vault of 1,000 notes and a note
// of 1.8 MB with about 34,000 wikilinks (to notes of the vault, to their headings and to notes
// that do not exist), whose answer (over 4 MB) is larger than the server keeps. 300 clients ask
// for that note at once, each on a new connection, in 3 rounds. Prints, for each round: the
// answers 200, 503 and otherwise, the bare closes (a connection ended without a byte of an
// answer), the answers 200 cut short (the connection ended before the whole body came), whether
// every whole 200 carried the same bytes, the latency (p50, p99, longest), and the
// server's peak resident memory; the load average before and after.
//
// Goal: every reader answered 200 with the same bytes; no 503 for want of memory.
//
// Options:
//   --baseline PROGRAM  another build's `welmora` (say, the build before a change), run through
//                       the same rounds in turn with ours, each on a server of its own; its
//                       figures are printed beside ours.
#include "kit/support/descriptor_limit.hpp"
#include "support/baseline_argument.hpp"
#include "support/figures.hpp"
#include "support/loopback_client.hpp"
#include "support/machine_load.hpp"
#include "support/scratch_folder.hpp"
#include "support/served_vault.hpp"
#include "support/vault_generator.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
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
constexpr std::uint32_t kSeed = 20261216;
constexpr const char* kKey = "bench-key-not-secret";
constexpr std::size_t kNoteBytes = 1800 * 1000;
constexpr int kReaders = 300;
constexpr int kRounds = 3;
constexpr std::chrono::seconds kPatience{180};

using Outcome = welmora::LoopbackOutcome;

Outcome ask(int port, const std::string& request) { return welmora::askLoopback(port, request, kPatience); }

std::string request(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kKey + "\r\nConnection: close\r\n\r\n";
}

// The big note: lists of links to notes of the vault, to their headings with an alias, and to
// notes that do not exist.
std::string bigNote() {
    std::string text = "# A note dense in links\n\n";
    for (std::size_t i = 0; text.size() < kNoteBytes; ++i) {
        const std::string target = welmora::generatedNotePath((i * 7919) % kNotes, kNotes).stem().string();
        // About 61 bytes a link, as in the note this shape comes from.
        switch (i % 3) {
            case 0: text += "- [[" + target + "]] is one of the notes this list goes on with\n"; break;
            case 1: text += "- [[" + target + "#Overview|its overview]], read once more\n"; break;
            default: text += "- [[missing " + std::to_string(i % 500) + "]], a note not written yet\n"; break;
        }
    }
    return text;
}

// The peak resident memory of process `pid`, in MB, from /proc.
double peakMegabytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::atof(line.c_str() + 6) / 1024.0;
    }
    return 0;
}

struct Round {
    int ok = 0;
    int busy = 0;  // 503
    int other = 0;
    int cutShort = 0;  // 200, but the connection ended before the whole body came
    int bareCloses = 0;
    bool sameBytes = true;
    std::size_t answerBytes = 0;
    std::vector<double> ms;
};

struct Run {
    std::vector<Round> rounds;
    double peakMB = 0;
    std::string loadBefore;
    std::string loadAfter;
};

// `program` serving a copy of the vault at `template_`, read by kReaders clients at once.
Run measure(const fs::path& program, const fs::path& template_, const fs::path& scratch) {
    static int runs = 0;
    const fs::path folder = scratch / ("run" + std::to_string(++runs));
    fs::create_directories(folder);
    fs::copy(template_, folder / "vault", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // The note has been there a while (its copy's times are those of the copy): an hour back.
    const timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
    ::utimensat(AT_FDCWD, (folder / "vault/big.md").c_str(), times, 0);
    const welmora::ServedVault served = welmora::serveVault(program, folder / "vault", folder, kKey);
    const int port = served.port;
    // Past the change time's settling (two seconds), so that readers may share.
    std::this_thread::sleep_for(std::chrono::seconds(3));

    Run run;
    run.loadBefore = welmora::loadAverage();
    for (int r = 0; r < kRounds; ++r) {
        Round round;
        std::vector<Outcome> outcomes(kReaders);
        // Every client's thread is up before any of them asks.
        std::latch ready(kReaders + 1);
        std::vector<std::thread> threads;
        for (int i = 0; i < kReaders; ++i) {
            threads.emplace_back([&, i] {
                ready.arrive_and_wait();
                outcomes[i] = ask(port, request("/api/v1/notes/big.md"));
            });
        }
        ready.arrive_and_wait();
        for (std::thread& thread : threads) thread.join();
        const std::string* first = nullptr;

        for (const Outcome& outcome : outcomes) {
            round.ms.push_back(outcome.ms);
            round.bareCloses += outcome.bareClose ? 1 : 0;
            if (outcome.status == 200 && !outcome.whole) {
                ++round.cutShort;
            } else if (outcome.status == 200) {
                ++round.ok;
                if (!first) first = &outcome.body;
                round.sameBytes = round.sameBytes && outcome.body == *first;

            } else if (outcome.status == 503) {
                ++round.busy;
            } else {
                ++round.other;
            }
        }
        round.answerBytes = first ? first->size() : 0;
        run.rounds.push_back(std::move(round));
    }
    run.loadAfter = welmora::loadAverage();
    run.peakMB = peakMegabytes(served.pid);
    welmora::stopServing(served);
    fs::remove_all(folder);
    return run;
}

void print(const char* build, const Run& run) {
    std::printf("%s build (peak resident memory %.0f MB; load average before: %s, after: %s):\n", build, run.peakMB,
                run.loadBefore.c_str(), run.loadAfter.c_str());
    for (std::size_t r = 0; r < run.rounds.size(); ++r) {
        const Round& round = run.rounds[r];
        std::printf("  round %zu: 200 %3d (%s), cut short %2d, 503 %3d, other %d, bare closes %d; p50 %6.0f ms  p99 %6.0f ms  max %6.0f ms\n",
                    r + 1, round.ok, round.sameBytes ? "same bytes" : "BYTES DIFFER", round.cutShort, round.busy, round.other, round.bareCloses,
                    percentile(round.ms, 0.5), percentile(round.ms, 0.99), percentile(round.ms, 1.0));
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<fs::path> baseline = welmora::baselineArgument(argc, argv, "many_readers_bench");
    // A descriptor for every client's connection, and more.
    welmora::raiseDescriptorLimit();

    welmora::ScratchFolder scratch("many_readers_bench");
    const fs::path vault = scratch.path() / "template";
    welmora::generateVault(vault, kNotes, kSeed);
    const std::string note = bigNote();
    std::ofstream(vault / "big.md", std::ios::binary) << note;
    std::size_t links = 0;
    for (std::size_t at = note.find("[["); at != std::string::npos; at = note.find("[[", at + 2)) ++links;
    std::printf("many_readers_bench: %zu notes and one of %zu KB with %zu wikilinks, read by %d clients at once, %d rounds\n", kNotes,
                note.size() / 1000, links, kReaders, kRounds);
    std::printf("goal: every reader answered 200 with the same bytes; no 503\n\n");
    // Taking turns: ours first, then the baseline, then ours again.
    print("this", measure(WELMORA_EXE, vault, scratch.path()));
    if (baseline) {
        print("baseline", measure(*baseline, vault, scratch.path()));
        print("this", measure(WELMORA_EXE, vault, scratch.path()));
    }
    return 0;
}
