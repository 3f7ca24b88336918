// Agent writes on a generated vault, through the vault service as the local server runs it:
//  - one append (write, journal and the index update for the note it touched) beside one full
//    reload of the same service;
//  - note reads while another thread appends in a loop, beside the same reads with no writer;
//  - searches for a word found in every note, in about 5 % of the notes and in one note, each
//    beside the match alone (the hits counted in a full-text index of the same notes, nothing
//    ranked): a search costs that match, the ranking of every hit and the snippets of the kept.
//  - creates, moves and deletes of notes (each a change of the note list), beside the same
//    reload and the append.
// The vault has 10,000 notes; WELMORA_WRITE_BENCH_LARGE=1 also runs the appends and the note-list
// changes on 100,000 notes and compares the two. With WELMORA_BENCH_VAULTS naming a folder, each
// generated vault is made there once and copied for every run (the runs change it).
#include "server/edit_coordinator.hpp"
#include "server/vault_service.hpp"
#include "support/machine_load.hpp"
#include "support/scratch_folder.hpp"
#include "support/vault_generator.hpp"

#include "kit/vault/search_index.hpp"
#include "kit/vault/vault.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kNotes = 10000;
constexpr std::size_t kLargeNotes = 100000;
constexpr std::uint32_t kSeed = 20261213;
constexpr int kWrites = 100;
constexpr int kReindexes = 5;
constexpr int kReads = 2000;
constexpr int kSearches = 40;
constexpr int kListChanges = 15;

double secondsOf(const std::function<void()>& work) {
    auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, int percent) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, values.size() * static_cast<std::size_t>(percent) / 100)];
}

double ms(double seconds) { return seconds * 1000.0; }

const char* verdict(bool met) { return met ? "met" : "NOT met"; }

struct AppendFigures {
    double p50 = 0, p99 = 0, reload = 0;
};

// Appends to notes spread over the vault, one full reload after every twentieth, so both see the
// machine in the same state.
AppendFigures appends(welmora::VaultService& service, std::size_t notes) {
    using namespace welmora;
    std::vector<double> writes, reloads;
    for (int i = 0; i < kWrites; ++i) {
        const std::string path = generatedNotePath(static_cast<std::size_t>(i) * (notes / kWrites), notes).generic_string();
        const std::string line = "\nAppended line " + std::to_string(i) + " by the write benchmark.\n";
        writes.push_back(secondsOf([&] { service.writeNote(path, line, WriteMode::append, "bench"); }));
        if ((i + 1) % (kWrites / kReindexes) == 0) reloads.push_back(secondsOf([&] { service.reindex(); }));
    }
    return {percentile(writes, 50), percentile(writes, 99), percentile(reloads, 50)};
}

struct ListFigures {
    double create = 0, move = 0, remove = 0;
};

// An agent filing notes: each new note links to a note of the vault, is then moved to another
// folder under a new name (its links rewritten), then deleted (to the trash).
ListFigures listChanges(welmora::VaultService& service, std::size_t notes) {
    using namespace welmora;
    std::vector<double> creates, moves, deletes;
    for (int i = 0; i < kListChanges; ++i) {
        const fs::path target = generatedNotePath(static_cast<std::size_t>(i) * (notes / kListChanges), notes);
        const std::string path = "filed/Filed note " + std::to_string(i) + ".md";
        const std::string moved = "filed/moved/Moved note " + std::to_string(i) + ".md";
        const std::string text = "# Filed note " + std::to_string(i) + "\n\nFiled beside [[" + target.stem().string() + "]].\n";
        creates.push_back(secondsOf([&] { service.writeNote(path, text, WriteMode::create, "bench"); }));
        moves.push_back(secondsOf([&] { service.moveNote(path, moved, true, "bench"); }));
        deletes.push_back(secondsOf([&] { service.deleteNote(moved, true, false, "bench"); }));
    }
    return {percentile(creates, 50), percentile(moves, 50), percentile(deletes, 50)};
}

void printListChanges(const ListFigures& list, const AppendFigures& appended, std::size_t notes, bool goals) {
    const std::pair<const char*, double> figures[] = {{"create", list.create}, {"move", list.move}, {"delete", list.remove}};
    for (const auto& [what, p50] : figures) {
        std::printf("at %zu notes: %s p50 %.2f ms beside full reload %.1f ms: 1/%.0f", notes, what, ms(p50), ms(appended.reload),
                    appended.reload / p50);
        if (goals) std::printf(" (goal <= 1/200: %s)", verdict(p50 * 200 <= appended.reload));
        std::printf("; beside append p50 %.2f ms: %.1fx", ms(appended.p50), p50 / appended.p50);
        if (goals) std::printf(" (goal <= 3: %s)", verdict(p50 <= 3 * appended.p50));
        std::printf("\n");
    }
}

// Words by the number of note bodies holding them (lowercased runs of letters, as the search cuts
// them; the frontmatter is not searched).
std::map<std::string, std::size_t> documentFrequencies(const fs::path& root) {
    std::map<std::string, std::size_t> frequencies;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".md") continue;
        std::ifstream in(entry.path());
        std::stringstream buffer;
        buffer << in.rdbuf();
        std::string text = buffer.str();
        if (text.starts_with("---\n")) {
            if (auto end = text.find("\n---\n", 4); end != std::string::npos) text.erase(0, end + 5);
        }
        std::set<std::string> seen;
        std::string word;
        for (char c : text + " ") {
            if (std::isalpha(static_cast<unsigned char>(c))) {
                word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            } else if (!word.empty()) {
                seen.insert(word);
                word.clear();
            }
        }
        for (const std::string& w : seen) ++frequencies[w];
    }
    return frequencies;
}

}  // namespace

int main() {
    using namespace welmora;
    ScratchFolder scratch("welmora-write-bench");
    const fs::path root = scratch.path() / "vault";
    fs::create_directories(root);
    welmora::prepareGeneratedVault(root, kNotes, kSeed);
    const std::string load = loadAverage();

    // As the windowed application runs it: one coordinator with its journal of 200 entries.
    auto coordinator = std::make_shared<EditCoordinator>(200);
    VaultService service(root, coordinator);
    std::printf("vault: %lld notes; machine load average: %s\n", static_cast<long long>(service.vaultInfo().noteCount), load.c_str());

    const AppendFigures small = appends(service, kNotes);
    std::printf("full reload: %.1f ms (median of %d)\n", ms(small.reload), kReindexes);
    std::printf("writeNote append (write + journal + index update): p50 %.2f ms, p99 %.2f ms over %d writes\n", ms(small.p50),
                ms(small.p99), kWrites);
    std::printf("append p50 / reload: 1/%.0f (goal <= 1/50: %s)\n", small.reload / small.p50, verdict(small.p50 * 50 <= small.reload));
    std::printf("append p99 / reload: 1/%.0f (goal <= 1/10: %s)\n", small.reload / small.p99, verdict(small.p99 * 10 <= small.reload));
    printListChanges(listChanges(service, kNotes), small, kNotes, false);

    // Reads of notes spread over the vault, first alone, then while another thread appends.
    auto reads = [&](int count) {
        std::vector<double> times;
        for (int i = 0; i < count; ++i) {
            const std::string path = generatedNotePath(static_cast<std::size_t>(i * 7919) % kNotes, kNotes).generic_string();
            times.push_back(secondsOf([&] { service.readNote(path); }));
        }
        return times;
    };
    // One pass first that is not counted: it fills the service's cache of note records, so the
    // two counted passes read the same way (a note the writer changed is parsed again).
    reads(kReads);
    const std::vector<double> quiet = reads(kReads);
    std::atomic<bool> stop = false;
    std::atomic<int> written = 0;
    std::jthread writer([&] {
        for (int i = 0; !stop; ++i) {
            const std::string path = generatedNotePath(static_cast<std::size_t>(i * 104729) % kNotes, kNotes).generic_string();
            service.writeNote(path, "\nAnother line.\n", WriteMode::append, "bench");
            ++written;
        }
    });
    const std::vector<double> busy = reads(kReads);
    stop = true;
    writer.join();
    const double quietP99 = percentile(quiet, 99), busyP99 = percentile(busy, 99);
    std::printf("readNote p99: %.3f ms alone, %.3f ms beside a writer (%d appends meanwhile)\n", ms(quietP99), ms(busyP99),
                written.load());
    std::printf("readNote p99 beside a writer / alone: %.2f (goal <= 2 and under 10 ms: %s)\n", busyP99 / quietP99,
                verdict(busyP99 <= 2 * quietP99 && busyP99 < 0.010));
    // WELMORA_WRITE_BENCH_CPU_ONLY=1: the same reads beside a thread that only keeps a core busy
    // and calls nothing of the service, which shows what a second busy thread alone costs the
    // reads on this machine (its load), without any of the service's locks.
    if (const char* cpuOnly = std::getenv("WELMORA_WRITE_BENCH_CPU_ONLY"); cpuOnly && *cpuOnly && std::string(cpuOnly) != "0") {
        const double aloneP99 = percentile(reads(kReads), 99);
        std::atomic<bool> halt = false;
        std::jthread spinner([&] {
            volatile std::uint64_t sink = 0;
            while (!halt) sink = sink + 1;
        });
        const double spunP99 = percentile(reads(kReads), 99);
        halt = true;
        spinner.join();
        std::printf("readNote p99: %.3f ms alone, %.3f ms beside a thread that only keeps a core busy: %.2f\n", ms(aloneP99),
                    ms(spunP99), spunP99 / aloneP99);
    }

    // Searches: a word in (nearly) every note, one in about 5 %, one in a single note.
    const std::map<std::string, std::size_t> frequencies = documentFrequencies(root);
    std::string common, middling, rare;
    std::size_t commonCount = 0, middlingCount = 0;
    for (const auto& [word, count] : frequencies) {
        if (word.size() < 3) continue;
        if (count > commonCount) common = word, commonCount = count;
        const auto distance = [](std::size_t a, std::size_t b) { return a > b ? a - b : b - a; };
        if (middling.empty() || distance(count, kNotes / 20) < distance(middlingCount, kNotes / 20)) middling = word, middlingCount = count;
        if (rare.empty() && count == 1 && word.size() > 6) rare = word;
    }
    SearchIndex matchOnly;
    matchOnly.rebuild(Vault(root));
    std::map<std::string, double> p50s, matchP50s;
    for (const auto& [word, count] : std::vector<std::pair<std::string, std::size_t>>{{common, commonCount}, {middling, middlingCount}, {rare, 1}}) {
        std::vector<double> times, matches;
        std::size_t matched = 0;
        for (int i = 0; i < kSearches; ++i) {
            times.push_back(secondsOf([&] { service.search(word, 50); }));
            matches.push_back(secondsOf([&] { matched = matchOnly.matchCount(word); }));
        }
        p50s[word] = percentile(times, 50);
        matchP50s[word] = percentile(matches, 50);
        std::printf("search \"%s\" (in %zu notes): p50 %.2f ms, p99 %.2f ms; match alone (%zu hits counted): p50 %.2f ms\n",
                    word.c_str(), count, ms(percentile(times, 50)), ms(percentile(times, 99)), matched, ms(percentile(matches, 50)));
    }
    std::printf("search common / rare p50: %.1f (goal <= 3: %s)\n", p50s[common] / p50s[rare], verdict(p50s[common] <= 3 * p50s[rare]));
    // No search can cost less than its match, which grows with the hits: the floor for the common
    // word is the rare word's search (what a search costs beside its hits) plus the common word's
    // match alone.
    const double floor = p50s[rare] + matchP50s[common];
    std::printf("search common p50 beside its floor (rare search + common match alone): %.2f ms / %.2f ms = %.1f\n", ms(p50s[common]),
                ms(floor), p50s[common] / floor);

    const char* large = std::getenv("WELMORA_WRITE_BENCH_LARGE");
    if (large && *large && std::string(large) != "0") {
        const fs::path bigRoot = scratch.path() / "large";
        fs::create_directories(bigRoot);
        welmora::prepareGeneratedVault(bigRoot, kLargeNotes, kSeed);
        VaultService big(bigRoot, std::make_shared<EditCoordinator>(200));
        const AppendFigures figures = appends(big, kLargeNotes);
        std::printf("machine load average: %s\n", loadAverage().c_str());
        std::printf("at %zu notes: full reload %.1f ms; append p50 %.2f ms, p99 %.2f ms\n", kLargeNotes, ms(figures.reload),
                    ms(figures.p50), ms(figures.p99));
        std::printf("append p50 at 100k / at 10k: %.2f (goal <= 2: %s)\n", figures.p50 / small.p50, verdict(figures.p50 <= 2 * small.p50));
        printListChanges(listChanges(big, kLargeNotes), figures, kLargeNotes, true);
    }
    return 0;
}
