// The start of the vault service as `welmora serve` makes it, on a generated vault of 100,000
// notes (WELMORA_START_BENCH_NOTES for another size), in three forms taken in turn in each round:
//  - a full load: the note list and every index read from the files (no cache), the yardstick;
//  - a start on the unchanged vault with the indexes an earlier run kept in the cache folder;
//  - a start after 100 notes were changed outside (edited, created, moved, deleted) since the
//    indexes were kept.
// Goal: the start on an unchanged vault within 1/10 of the full load; the start after outside
// changes reads those notes only. WELMORA_BENCH_VAULTS names a folder where the generated vault
// is made once and copied from.
#include "kit/vault/file_stamp.hpp"
#include "kit/vault/index_cache.hpp"
#include "server/vault_service.hpp"
#include "support/figures.hpp"
#include "support/machine_load.hpp"
#include "support/scratch_folder.hpp"
#include "support/vault_generator.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using welmora::median;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDefaultNotes = 100000;
constexpr std::uint32_t kSeed = 20261213;
constexpr int kRounds = 3;
constexpr std::size_t kOutsideChanges = 100;

double ms(double seconds) { return seconds * 1000.0; }

const char* verdict(bool met) { return met ? "met" : "NOT met"; }

// One start: the service made (and timed) and let go (not timed: a start keeps the indexes when
// it ends, which the next start needs). The notes it read.
struct Start {
    double seconds = 0;
    std::size_t notesRead = 0;
    bool fromCache = false;
};

Start start(const fs::path& root, const std::optional<fs::path>& cache) {
    const auto began = Clock::now();
    auto service = std::make_unique<welmora::VaultService>(root, nullptr, welmora::VaultService::Indexing::atOnce, cache);
    Start made;
    made.seconds = std::chrono::duration<double>(Clock::now() - began).count();
    const welmora::VaultService::Reading reading = service->lastReading();
    made.notesRead = reading.notesRead;
    made.fromCache = reading.fromCache;
    service.reset();
    return made;
}

}  // namespace

int main() {
    using namespace welmora;
    std::size_t notes = kDefaultNotes;
    if (const char* size = std::getenv("WELMORA_START_BENCH_NOTES"); size && std::atol(size) > 0) notes = static_cast<std::size_t>(std::atol(size));
    ScratchFolder scratch("welmora-start-bench");
    const fs::path root = scratch.path() / "vault";
    const fs::path cache = scratch.path() / "cache";
    fs::create_directories(root);
    welmora::prepareGeneratedVault(root, notes, kSeed);
    // A note is trusted from the cache only once no file system's clock could hide a later
    // change (FileStamp::settleNanoseconds after it was last written): the notes just written
    // would be read again otherwise.
    const auto settle = std::chrono::nanoseconds(FileStamp::settleNanoseconds) + std::chrono::milliseconds(100);
    std::this_thread::sleep_for(settle);

    // The first start with a cache folder reads everything and keeps it.
    const Start first = start(root, cache);
    std::printf("%zu notes; machine load average: %s\n", notes, loadAverage().c_str());
    std::printf("first start with an empty cache folder (reads all and keeps it): %.0f ms, %zu notes read\n", ms(first.seconds),
                first.notesRead);

    std::vector<double> full, unchanged, changed;
    std::size_t unchangedRead = 0, changedRead = 0;
    bool allFromCache = true;
    for (int round = 0; round < kRounds; ++round) {
        full.push_back(start(root, std::nullopt).seconds);
        const Start same = start(root, cache);
        unchanged.push_back(same.seconds);
        unchangedRead = std::max(unchangedRead, same.notesRead);
        allFromCache = allFromCache && same.fromCache;
        welmora::changeGeneratedVaultOutside(root, notes, round, kOutsideChanges);
        // The changed notes settle, so that the start below trusts what it reads of them and the
        // next round's unchanged start reads none.
        std::this_thread::sleep_for(settle);
        const Start after = start(root, cache);
        changed.push_back(after.seconds);
        changedRead = std::max(changedRead, after.notesRead);
        allFromCache = allFromCache && after.fromCache;
        std::printf("round %d: full load %.0f ms, unchanged %.0f ms, after %zu outside changes %.0f ms (%zu notes read); load %s\n",
                    round + 1, ms(full.back()), ms(unchanged.back()), kOutsideChanges, ms(changed.back()), after.notesRead,
                    loadAverage().c_str());
    }
    const double load = median(full);
    std::printf("full load (no cache) median: %.0f ms\n", ms(load));
    std::printf("start on the unchanged vault median: %.0f ms = 1/%.1f of the full load (goal <= 1/10: %s); notes read: %zu\n",
                ms(median(unchanged)), load / median(unchanged), verdict(median(unchanged) * 10 <= load), unchangedRead);
    std::printf("start after %zu outside changes median: %.0f ms = 1/%.1f of the full load; notes read at most: %zu\n",
                kOutsideChanges, ms(median(changed)), load / median(changed), changedRead);
    if (!allFromCache) std::printf("warning: a start did not use the cache\n");
    std::printf("machine load average: %s\n", loadAverage().c_str());
    return 0;
}
