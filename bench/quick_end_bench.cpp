// Keeping a large vault's indexes at the window's end, two ways, taking turns on the same indexes:
// whole (IndexCache::save, what the close button does: the file of notes written again) and as a
// termination request keeps them (IndexCache::saveChanges: the database synced and checksummed,
// the changed notes named beside the file of notes). A termination request (logout, shutdown)
// leaves the window a few seconds before it is ended for good; what it keeps must fit in them.
// Then the start that follows each: from the cache with the notes named read again.
//
// 100,000 notes by default (WELMORA_QUICK_END_BENCH_NOTES sets another count); 100 notes named as
// changed, as after an afternoon's edits.
#include "kit/vault/index_cache.hpp"
#include "kit/vault/file_stamp.hpp"
#include "support/figures.hpp"
#include "support/machine_load.hpp"
#include "support/scratch_folder.hpp"
#include "support/vault_generator.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using welmora::median;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kNotes = 100000;
constexpr std::uint32_t kSeed = 20261216;
constexpr int kRounds = 5;
constexpr std::size_t kChanged = 100;

template <typename F>
double secondsOf(F&& f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
    using namespace welmora;
    std::size_t notes = kNotes;
    if (const char* size = std::getenv("WELMORA_QUICK_END_BENCH_NOTES"); size && std::atol(size) > 0)
        notes = static_cast<std::size_t>(std::atol(size));
    ScratchFolder scratch("welmora-quick-end-bench");
    const fs::path root = scratch.path() / "vault";
    fs::create_directories(root);
    prepareGeneratedVault(root, notes, kSeed);
    // Notes are trusted from the cache only once they have settled.
    std::this_thread::sleep_for(std::chrono::nanoseconds(FileStamp::settleNanoseconds) + std::chrono::milliseconds(100));

    const IndexCache cache(scratch.path() / "cache");
    IndexCache::Indexes made = cache.open(root);
    if (!cache.save(*made.vault, made.links, made.tags, *made.search, made.stamps)) {
        std::fprintf(stderr, "quick_end_bench: the indexes could not be kept\n");
        return 1;
    }
    std::vector<std::string> changed;
    const std::size_t step = std::max<std::size_t>(1, made.vault->notes().size() / kChanged);
    for (std::size_t i = 0; i < made.vault->notes().size() && changed.size() < kChanged; i += step)
        changed.push_back(made.vault->notes()[i].relativePath);

    // Each keeping is followed by the next start, with the indexes kept let go first (a start
    // does not take a database another process holds).
    std::vector<double> whole, quick, afterWhole, afterQuick;
    std::size_t readAfterWhole = 0, readAfterQuick = 0;
    bool ok = true;
    auto restart = [&](std::vector<double>& times, std::size_t& read) {
        made = IndexCache::Indexes();
        times.push_back(secondsOf([&] { made = cache.open(root); }));
        read = std::max(read, made.notesRead);
        ok = ok && made.fromCache;
    };
    for (int round = 0; round < kRounds; ++round) {
        whole.push_back(secondsOf([&] { ok = cache.save(*made.vault, made.links, made.tags, *made.search, made.stamps) && ok; }));
        restart(afterWhole, readAfterWhole);
        quick.push_back(secondsOf([&] { ok = cache.saveChanges(*made.search, changed) && ok; }));
        restart(afterQuick, readAfterQuick);
    }
    auto ms = [](double s) { return s * 1000.0; };
    std::printf("vault: %zu notes; machine load average: %s\n", made.vault->notes().size(), loadAverage().c_str());
    std::printf("keeping the indexes whole (the close button): %.0f ms (median of %d)\n", ms(median(whole)), kRounds);
    std::printf("keeping what changed (a termination request, %zu notes named): %.0f ms (median of %d) = 1/%.1f of the whole\n",
                changed.size(), ms(median(quick)), kRounds, median(whole) / median(quick));
    std::printf("next start from the cache: after the whole %.0f ms (%zu notes read), after the changes %.0f ms (%zu notes "
                "read)\n",
                ms(median(afterWhole)), readAfterWhole, ms(median(afterQuick)), readAfterQuick);
    std::printf("machine load average: %s\n", loadAverage().c_str());
    if (!ok) std::printf("warning: a keeping failed or a start did not use the cache\n");
    return ok ? 0 : 1;
}
