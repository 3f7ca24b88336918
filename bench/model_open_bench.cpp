// Opening the generated vault through the application model, beside one index reload of the same
// vault in the same run: the model builds on its worker thread, so opening should cost little
// more than the reload itself, and no single main-thread step may stall the window. The main
// thread here is a manual queue, without any toolkit. Then a saved edit: the time from the window's
// save until the sidebar's vault, the backlinks and the search show it, beside the model's full
// reload. Last, a start of the model on a generated vault of 100,000 notes
// (WELMORA_MODEL_OPEN_BENCH_NOTES for another size; WELMORA_BENCH_VAULTS names a folder where it is
// made once and copied from): the open with the indexes an earlier model kept in the cache folder
// beside a full open without one, in turn, each by a new model (goal: at most 1/10 of the full
// open), and an open after 100 notes were changed outside (edited, created, moved, deleted; it
// reads those notes only).
#include "app/model/app_model.hpp"
#include "app/model/vault_session.hpp"
#include "kit/support_secrets/secrets.hpp"
#include "kit/vault/file_stamp.hpp"
#include "kit/vault/index_cache.hpp"
#include "kit/vault/index_rebuild.hpp"
#include "kit/vault/link_index.hpp"
#include "kit/vault/search_index.hpp"
#include "kit/vault/tag_index.hpp"
#include "kit/vault/vault.hpp"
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

constexpr std::size_t kNotes = 10000;
constexpr std::uint32_t kSeed = 20261213;
constexpr int kRounds = 5;
constexpr auto kPatience = std::chrono::minutes(5);
constexpr std::size_t kCachedNotes = 100000;
constexpr int kCachedRounds = 3;
constexpr std::size_t kOutsideChanges = 100;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Runs `call` as one main-thread step and the queue until `done`; answers the seconds until done
// and raises `longest` to the longest main-thread step seen.
double timeUntil(welmora::ManualMainQueue& main, const std::function<void()>& call, const std::function<bool()>& done,
                 double& longest) {
    main.resetLongestStep();
    auto start = Clock::now();
    call();
    longest = std::max(longest, secondsSince(start));
    if (!main.runUntil(done, std::chrono::duration_cast<std::chrono::milliseconds>(kPatience))) {
        std::fprintf(stderr, "model_open_bench: the model did not finish in time\n");
        std::exit(1);
    }
    double elapsed = secondsSince(start);
    longest = std::max(longest, std::chrono::duration<double>(main.longestStep()).count());
    return elapsed;
}

// A start of the window's model on `root`: a new model opens it (timed until the listing is
// published) and ends (not timed; with a cache folder it keeps what changed there).
struct Start {
    double seconds = 0;
    welmora::VaultSession::Reading reading;
};

Start startModel(const fs::path& scratch, const fs::path& root, bool withCache) {
    using namespace welmora;
    Preferences preferences(scratch / "start-preferences.json");
    preferences.setInteger("serverPort", 0);
    AppModel::Services services{.preferences = std::move(preferences),
                                .secrets = std::make_shared<MemorySecretStore>(),
                                .documentsFolder = scratch / "Documents",
                                .recoveryFolder = scratch / "recovered"};
    if (withCache) {
        services.indexCacheFolder = [cache = scratch / "cache"](const fs::path& vault) {
            return cache / IndexCache::folderFor(vault).filename();
        };
    }
    ManualMainQueue main;
    Start made;
    {
        AppModel model(main, std::move(services));
        double longest = 0;
        made.seconds = timeUntil(
            main, [&] { model.open(root); },
            [&] { return model.vault() != nullptr && !model.isLoading() && !model.reloadPending(); }, longest);
        made.reading = model.session().openReading();
    }
    return made;
}

// The model's start from the indexes kept in the cache folder beside a full open, in turn.
void cachedStarts(const fs::path& scratch) {
    using namespace welmora;
    std::size_t notes = kCachedNotes;
    if (const char* size = std::getenv("WELMORA_MODEL_OPEN_BENCH_NOTES"); size && std::atol(size) > 0)
        notes = static_cast<std::size_t>(std::atol(size));
    const fs::path root = scratch / "big-vault";
    fs::create_directories(root);
    prepareGeneratedVault(root, notes, kSeed);
    // A note is trusted from the cache only once no file system's clock could hide a later
    // change (FileStamp::settleNanoseconds after it was last written): the notes just written
    // would be read again otherwise.
    const auto settle = std::chrono::nanoseconds(FileStamp::settleNanoseconds) + std::chrono::milliseconds(100);
    std::this_thread::sleep_for(settle);
    auto ms = [](double s) { return s * 1000.0; };
    // The first start with an empty cache folder reads everything and keeps it.
    const Start first = startModel(scratch, root, true);
    std::printf("\nmodel start on %zu notes; machine load average: %s\n", notes, loadAverage().c_str());
    std::printf("first start with an empty cache folder (reads all and keeps it): %.0f ms, %zu notes read\n",
                ms(first.seconds), first.reading.notesRead);
    std::vector<double> full, cached, changed;
    std::size_t cachedRead = 0, changedRead = 0;
    bool allFromCache = true;
    for (int round = 0; round < kCachedRounds; ++round) {
        full.push_back(startModel(scratch, root, false).seconds);
        const Start same = startModel(scratch, root, true);
        cached.push_back(same.seconds);
        cachedRead = std::max(cachedRead, same.reading.notesRead);
        allFromCache = allFromCache && same.reading.fromCache;
        welmora::changeGeneratedVaultOutside(root, notes, round, kOutsideChanges);
        // The changed notes settle, so that the start below trusts what it reads of them and the
        // next round's start from the cache reads none.
        std::this_thread::sleep_for(settle);
        const Start after = startModel(scratch, root, true);
        changed.push_back(after.seconds);
        changedRead = std::max(changedRead, after.reading.notesRead);
        allFromCache = allFromCache && after.reading.fromCache;
        std::printf("round %d: full open %.0f ms, open from the cache %.0f ms, after %zu outside changes %.0f ms (%zu notes read); "
                    "load %s\n",
                    round + 1, ms(full.back()), ms(cached.back()), kOutsideChanges, ms(changed.back()), after.reading.notesRead,
                    loadAverage().c_str());
    }
    const double load = median(full), fromCache = median(cached);
    std::printf("model full open (no cache) median: %.0f ms\n", ms(load));
    std::printf("model open from the cache on the unchanged vault median: %.0f ms = 1/%.1f of the full open (goal <= 1/10: %s); "
                "notes read: %zu\n",
                ms(fromCache), load / fromCache, fromCache * 10 <= load ? "met" : "NOT met", cachedRead);
    std::printf("model open after %zu outside changes median: %.0f ms = 1/%.1f of the full open; notes read at most: %zu\n",
                kOutsideChanges, ms(median(changed)), load / median(changed), changedRead);
    if (!allFromCache) std::printf("warning: an open did not use the cache\n");
    std::printf("machine load average: %s\n", loadAverage().c_str());
}

}  // namespace

int main() {
    using namespace welmora;
    ScratchFolder scratch("welmora-model-bench");
    const fs::path root = scratch.path() / "vault";
    fs::create_directories(root);
    generateVault(root, kNotes, kSeed);

    ManualMainQueue main;
    AppModel::Services services{.preferences = Preferences(scratch.path() / "preferences.json"),
                                .secrets = std::make_shared<MemorySecretStore>(),
                                .documentsFolder = scratch.path() / "Documents",
                                .recoveryFolder = scratch.path() / "recovered"};
    AppModel model(main, std::move(services));
    auto idle = [&] { return model.vault() != nullptr && !model.isLoading() && !model.reloadPending(); };

    // Opening, the model's own reload, and the bare index reload take turns, so all three see the
    // machine in the same state.
    std::vector<double> opens, modelReloads, indexReloads;
    double longestOpen = 0, longestReload = 0;
    std::size_t noteCount = 0;
    LinkIndex links;
    TagIndex tags;
    SearchIndex search;
    for (int round = 0; round < kRounds; ++round) {
        auto start = Clock::now();
        {
            Vault vault(root);
            noteCount = vault.notes().size();
            rebuildIndexes(vault, links, tags, search);
        }
        indexReloads.push_back(secondsSince(start));
        // Each round opens the vault anew (a new generation, as when the user opens it again).
        opens.push_back(timeUntil(main, [&] { model.open(root); }, idle, longestOpen));
        modelReloads.push_back(timeUntil(main, [&] { model.reload(); }, idle, longestReload));
    }

    // A saved edit: the selected note gets a word no other note has and a link to another note;
    // done once the published indexes find both. The watcher's later report of the same write is
    // let through between rounds, so each round starts quiet.
    std::vector<double> edits;
    double longestEdit = 0;
    const std::vector<Note> notes = model.vault()->notes();
    for (int round = 0; round < 3 * kRounds; ++round) {
        const Note& edited = notes[static_cast<std::size_t>(round) * 613 % notes.size()];
        const Note& target = notes[(static_cast<std::size_t>(round) * 613 + 301) % notes.size()];
        model.editing().selectByPath(edited.relativePath);
        main.runUntil([] { return false; }, std::chrono::milliseconds(400));
        const std::string word = "zqxbench" + std::to_string(round);
        const std::string text = model.editing().editorContent() + "\n" + word + " [[" + target.name() + "]]\n";
        auto shown = [&] {
            if (!idle()) return false;
            const VaultSession& session = model.session();
            auto hits = session.search()->search(word, 5);
            if (hits.size() != 1 || hits.front().relativePath != edited.relativePath) return false;
            for (const Backlink& link : session.links()->backlinks(target))
                if (link.source.relativePath == edited.relativePath) return true;
            return false;
        };
        edits.push_back(timeUntil(main, [&] { model.editing().save(text); }, shown, longestEdit));
    }
    main.runUntil([] { return false; }, std::chrono::milliseconds(400));

    auto ms = [](double s) { return s * 1000.0; };
    const double open = median(opens), reload = median(indexReloads), modelReload = median(modelReloads);
    const std::string load = loadAverage();
    std::printf("vault: %zu notes (%s); machine load average: %s\n", noteCount, model.status().c_str(), load.c_str());
    std::printf("index reload (enumerate + link + tag + full-text): %.1f ms (median of %d)\n", ms(reload), kRounds);
    std::printf("model open until the listing is published: %.1f ms (median of %d)\n", ms(open), kRounds);
    std::printf("model reload until published: %.1f ms (median of %d)\n", ms(modelReload), kRounds);
    std::printf("open / index reload: %.2f (goal <= 1.2)\n", open / reload);
    std::printf("longest main-thread step: open %.1f ms, reload %.1f ms (goal <= 50)\n", ms(longestOpen),
                ms(longestReload));
    std::vector<double> sortedEdits = edits;
    std::sort(sortedEdits.begin(), sortedEdits.end());
    const double edit = median(edits);
    std::printf("saved edit until sidebar, backlinks and search show it: p50 %.1f ms, max %.1f ms (%zu edits)\n",
                ms(edit), ms(sortedEdits.back()), edits.size());
    std::printf("saved edit / model reload: 1/%.0f (goal <= 1/20); longest main-thread step %.1f ms\n",
                modelReload / edit, ms(longestEdit));
    cachedStarts(scratch.path());
    return 0;
}
