// One reload of a generated vault (enumerate + link, tag and full-text indexes), compared in the
// same run with its floor (the serial full-text insert of the same texts) and with one ripgrep
// pass over the vault; then search latency against that ripgrep pass, and the reload's peak memory.
//
//   --baseline WELMORA  another build's `welmora` (say, the build before a change) beside this
//                       build's, taking turns on the same vault (5 runs each): `welmora lint`
//                       (which reads the vault into its link and tag indexes) and `welmora serve`
//                       from its start until it answers (its whole reading of the vault, the
//                       window's too: both open a vault through IndexCache::open), wall and CPU.
#include "kit/support/process.hpp"
#include "kit/vault/index_rebuild.hpp"
#include "kit/vault/link_index.hpp"
#include "kit/vault/search_index.hpp"
#include "kit/vault/tag_index.hpp"
#include "kit/vault/vault.hpp"
#include "kit/vault/vault_snapshot.hpp"
#include "support/baseline_argument.hpp"
#include "support/child_process.hpp"
#include "support/figures.hpp"
#include "support/free_port.hpp"
#include "support/machine_load.hpp"
#include "support/scratch_folder.hpp"
#include "support/timed_run.hpp"
#include "support/vault_generator.hpp"

#include <httplib.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

using welmora::median;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kNotes = 10000;
constexpr std::uint32_t kSeed = 20261213;
constexpr int kQueries = 200;
constexpr int kRounds = 5;
// The kinds of query, taken in turn.
constexpr std::array<const char*, 5> kQueryKinds = {"one common word", "one rare word", "common word + middling word",
                                                    "3-letter prefix of a common word", "rare prefix + middling word"};

double secondsOf(const std::function<void()>& work) {
    auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A field of /proc/self/status in kilobytes.
long statusKB(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
    }
    return -1;
}

// Resets the peak resident size, so VmHWM measures from here on.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Seconds for one `rg -c WORD ROOT`; negative when ripgrep cannot be run. ripgrep exits 1 when
// nothing matched, which is still a full pass.
double ripgrepSeconds(const std::string& word, const fs::path& root) {
    static const std::optional<fs::path> ripgrep = welmora::process::findInPath("rg");
    if (!ripgrep) return -1;
    return welmora::timedRun(*ripgrep, {"-c", word, root.string()}, 1);
}

// The serial insert of the same texts into an empty table of the same shape: the floor of a reload.
// Like the index, it drops its previous database (`db`, replaced) before filling a new one, so the
// memory it grows into is warm; only the insert itself is timed.
double insertFloorSeconds(const welmora::VaultSnapshot& snapshot, sqlite3*& db) {
    sqlite3_close(db);
    db = nullptr;
    // Opened as the index opens its own database.
    sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_exec(db,
                 "CREATE VIRTUAL TABLE notes USING fts5(\n    path UNINDEXED, title, body, tokenize='unicode61'\n);",
                 nullptr, nullptr, nullptr);
    std::vector<std::string> titles;
    for (const auto& entry : snapshot.notes) titles.push_back(entry.note.name());
    double elapsed = secondsOf([&] {
        sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO notes(path,title,body) VALUES(?,?,?);", -1, &insert, nullptr);
        for (std::size_t i = 0; i < snapshot.notes.size(); ++i) {
            const auto& entry = snapshot.notes[i];
            if (!entry.content) continue;
            const std::string& body = entry.content->body;
            sqlite3_reset(insert);
            sqlite3_bind_text64(insert, 1, entry.note.relativePath.data(), entry.note.relativePath.size(),
                                SQLITE_TRANSIENT, SQLITE_UTF8);
            sqlite3_bind_text64(insert, 2, titles[i].data(), titles[i].size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            sqlite3_bind_text64(insert, 3, body.data(), body.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            sqlite3_step(insert);
        }
        sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
        sqlite3_finalize(insert);
    });
    return elapsed;
}

// Words of the vault by the number of notes holding them, most frequent first.
std::vector<std::pair<std::string, std::size_t>> wordsByFrequency(const welmora::VaultSnapshot& snapshot) {
    std::unordered_map<std::string, std::size_t> frequency;
    for (const auto& entry : snapshot.notes) {
        if (!entry.content) continue;
        std::unordered_set<std::string> seen;
        std::string word;
        auto flush = [&] {
            if (word.size() >= 4 && seen.insert(word).second) ++frequency[word];
            word.clear();
        };
        for (char c : entry.content->body) {
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
                word += static_cast<char>(c | 0x20);
            else
                flush();
        }
        flush();
    }
    std::vector<std::pair<std::string, std::size_t>> words(frequency.begin(), frequency.end());
    std::sort(words.begin(), words.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    return words;
}

std::vector<std::string> makeQueries(const std::vector<std::pair<std::string, std::size_t>>& words) {
    std::vector<std::string> common, middle, rare;
    for (const auto& [word, count] : words) {
        if (common.size() < 30) {
            common.push_back(word);
        } else if (count >= 20 && middle.size() < 200) {
            middle.push_back(word);
        } else if (count <= 5 && rare.size() < 200) {
            rare.push_back(word);
        }
    }
    if (middle.empty()) middle = common;
    if (rare.empty()) rare = middle;
    std::mt19937_64 random(kSeed);
    auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
    std::vector<std::string> queries;
    for (int i = 0; i < kQueries; ++i) {
        switch (i % kQueryKinds.size()) {
            case 0: queries.push_back(pick(common)); break;
            case 1: queries.push_back(pick(rare)); break;
            case 2: queries.push_back(pick(common) + " " + pick(middle)); break;
            case 3: queries.push_back(pick(common).substr(0, 3)); break;
            default: queries.push_back(pick(rare).substr(0, 4) + " " + pick(middle)); break;
        }
    }
    return queries;
}

// One run of a program as a child: its wall seconds and its CPU seconds (user and system).
struct Timing {
    double wall = 0;
    double cpu = 0;
};

// `welmora lint VAULT` to its end.
Timing lintOnce(const fs::path& program, const fs::path& vault, const fs::path& logs) {
    const auto start = Clock::now();
    const pid_t pid = welmora::spawnChild(program, {"lint", vault.string()}, {}, logs.string() + ".out", logs.string() + ".err");
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    Timing timing;
    timing.wall = std::chrono::duration<double>(Clock::now() - start).count();
    timing.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return timing;
}

// `welmora serve VAULT` with an empty cache folder, from its start until it answers: it reads the
// whole vault before it listens. Its CPU is that of the process until then.
Timing serveOnce(const fs::path& program, const fs::path& vault, const fs::path& scratch, const std::string& label) {
    const fs::path cache = scratch / ("cache-" + label);
    fs::remove_all(cache);
    fs::create_directories(cache);
    const int port = welmora::freeLoopbackPort();
    const auto start = Clock::now();
    const pid_t pid = welmora::spawnChild(program, {"serve", vault.string(), "--port", std::to_string(port)},
                                          {"WELMORA_API_KEY=index-bench-key", "XDG_CACHE_HOME=" + cache.string()},
                                          scratch / (label + ".out"), scratch / (label + ".err"));
    httplib::Client client("127.0.0.1", port);
    Timing timing;
    while (true) {
        if (auto response = client.Get("/health"); response && response->status == 200) break;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            std::fprintf(stderr, "index_bench: %s serve ended before it answered\n", program.c_str());
            std::exit(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    timing.wall = std::chrono::duration<double>(Clock::now() - start).count();
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string field;
    for (int i = 1; i <= 15 && stat >> field; ++i) {
        if (i == 14 || i == 15) timing.cpu += std::atof(field.c_str()) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return timing;
}

void compareWithBaseline(const fs::path& baseline, const fs::path& vault, const fs::path& scratch) {
    constexpr int kTurns = 5;
    std::map<std::string, std::vector<double>> figures;  // "lint wall ours", ...
    for (int turn = 0; turn < kTurns; ++turn) {
        for (int side = 0; side < 2; ++side) {
            const bool ours = (side == 0) == (turn % 2 == 0);
            const fs::path program = ours ? fs::path(WELMORA_EXE) : baseline;
            const std::string who = ours ? "ours" : "baseline";
            const Timing lint = lintOnce(program, vault, scratch / ("lint-" + who));
            const Timing serve = serveOnce(program, vault, scratch, "serve-" + who);
            figures["lint wall " + who].push_back(lint.wall);
            figures["lint cpu " + who].push_back(lint.cpu);
            figures["serve wall " + who].push_back(serve.wall);
            figures["serve cpu " + who].push_back(serve.cpu);
        }
    }
    std::printf("beside the baseline %s, %d runs each, taking turns (load average now %s)\n", baseline.c_str(), kTurns,
                welmora::loadAverage().c_str());
    std::printf("  %-40s %12s %12s %8s\n", "median seconds", "this build", "baseline", "ratio");
    const std::pair<const char*, const char*> rows[] = {{"lint wall", "welmora lint, wall"},
                                                        {"lint cpu", "welmora lint, CPU"},
                                                        {"serve wall", "welmora serve until it answers, wall"},
                                                        {"serve cpu", "welmora serve until it answers, CPU"}};
    for (const auto& [key, label] : rows) {
        const double ours = median(figures[std::string(key) + " ours"]);
        const double theirs = median(figures[std::string(key) + " baseline"]);
        std::printf("  %-40s %12.3f %12.3f %8.2f\n", label, ours, theirs, ours / theirs);
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace welmora;
    const std::optional<fs::path> baseline = baselineArgument(argc, argv, "index_bench");
    ScratchFolder scratch("welmora-index-bench");
    const fs::path root = scratch.path() / "vault";
    fs::create_directories(root);
    generateVault(root, kNotes, kSeed);

    std::uintmax_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) bytes += entry.file_size();

    // The first reload, on fresh indexes, also measures the peak memory.
    LinkIndex links;
    TagIndex tags;
    SearchIndex search;
    long rssBefore = statusKB("VmRSS");
    resetPeak();
    std::size_t noteCount = 0;
    double firstReload = secondsOf([&] {
        Vault vault(root);
        noteCount = vault.notes().size();
        rebuildIndexes(vault, links, tags, search);
    });
    long peakKB = statusKB("VmHWM") - rssBefore;

    // Then as an owner does after each change: the same index objects, rebuilt in place. Reloads
    // and floors take turns, so both see the machine in the same state.
    Vault vault(root);
    VaultSnapshot snapshot = VaultSnapshot::read(vault);
    std::vector<double> reloads, floors;
    sqlite3* floorDatabase = nullptr;
    for (int i = 0; i < kRounds; ++i) {
        reloads.push_back(secondsOf([&] {
            Vault fresh(root);
            rebuildIndexes(fresh, links, tags, search);
        }));
        floors.push_back(insertFloorSeconds(snapshot, floorDatabase));
    }
    sqlite3_close(floorDatabase);
    std::sort(reloads.begin(), reloads.end());
    std::sort(floors.begin(), floors.end());
    const double reload = reloads[reloads.size() / 2];
    const double floor = floors[floors.size() / 2];

    // Where the time of a reload goes: each step alone, one after the other.
    double enumerate = secondsOf([&] { Vault again(root); });
    VaultSnapshot again;
    double readAll = secondsOf([&] { again = VaultSnapshot::read(vault); });
    double linkTime = secondsOf([&] { links.rebuild(again); });
    double tagTime = secondsOf([&] { tags.rebuild(again); });
    double linksAndTags = secondsOf([&] { rebuildLinksAndTags(again, links, tags); });
    double fullText = secondsOf([&] { search.rebuild(again); });

    auto words = wordsByFrequency(snapshot);
    const std::string commonWord = words.empty() ? "the" : words.front().first;
    ripgrepSeconds(commonWord, root);  // warm-up
    std::vector<double> greps;
    for (int i = 0; i < 3; ++i) greps.push_back(ripgrepSeconds(commonWord, root));
    std::sort(greps.begin(), greps.end());
    double ripgrep = greps[greps.size() / 2];

    std::vector<std::string> queries = makeQueries(words);
    std::vector<double> latencies;
    std::size_t hits = 0;
    for (const std::string& query : queries)
        latencies.push_back(secondsOf([&] { hits += search.search(query, 50).size(); }));
    std::vector<std::vector<double>> byKind(kQueryKinds.size());
    for (std::size_t i = 0; i < queries.size(); ++i) byKind[i % kQueryKinds.size()].push_back(latencies[i]);
    std::sort(latencies.begin(), latencies.end());
    double p50 = latencies[latencies.size() / 2];
    double p99 = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];

    auto ms = [](double s) { return s * 1000.0; };
    const std::string load = loadAverage();
    std::printf("vault: %zu notes, %.1f MB of files; machine load average: %s\n", noteCount,
                static_cast<double>(bytes) / 1e6, load.c_str());
    std::printf("reload (enumerate + link + tag + full-text): %.1f ms (median of %d; first, on fresh indexes: %.1f ms)\n",
                ms(reload), kRounds, ms(firstReload));
    std::printf("floor (full-text insert of the same texts alone): %.1f ms (median of %d)\n", ms(floor), kRounds);
    std::printf("  steps alone: enumerate %.1f ms, read %.1f ms, links %.1f ms, tags %.1f ms, full-text %.1f ms\n",
                ms(enumerate), ms(readAll), ms(linkTime), ms(tagTime), ms(fullText));
    std::printf("  links and tags from one parse of each note, as a reload makes them: %.1f ms\n", ms(linksAndTags));
    if (ripgrep > 0)
        std::printf("ripgrep pass (rg -c %s): %.1f ms\n", commonWord.c_str(), ms(ripgrep));
    else
        std::printf("ripgrep pass: ripgrep could not be run\n");
    std::printf("reload / floor: %.2f (goal <= 1.5)\n", reload / floor);
    if (ripgrep > 0) std::printf("reload / ripgrep: %.2f\n", reload / ripgrep);
    std::printf("search over %zu queries (%zu hits): p50 %.3f ms, p99 %.3f ms\n", latencies.size(), hits, ms(p50),
                ms(p99));
    for (std::size_t k = 0; k < byKind.size(); ++k) {
        std::sort(byKind[k].begin(), byKind[k].end());
        std::printf("  %-40s p50 %7.3f ms, slowest %7.3f ms\n", kQueryKinds[k], ms(byKind[k][byKind[k].size() / 2]),
                    ms(byKind[k].back()));
    }
    if (ripgrep > 0) std::printf("search p50 / ripgrep: %.4f (goal <= 0.1)\n", p50 / ripgrep);
    std::printf("reload peak memory: %.1f MB (goal < 300)\n", static_cast<double>(peakKB) / 1024.0);
    if (baseline) compareWithBaseline(*baseline, root, scratch.path());
    return 0;
}
