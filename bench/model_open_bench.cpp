// Opening the generated vault through the application model, beside one index reload of the same
// vault in the same run: the model builds on its worker thread, so opening should cost little
// more than the reload itself, and no single main-thread step may stall the window. The main
// thread here is a manual queue, without any toolkit. Then a saved edit: the time from the window's
// save until the sidebar's vault, the backlinks and the search show it, beside the model's full
// reload.
#include "app/model/app_model.hpp"
#include "app/model/vault_session.hpp"
#include "kit/support/secrets.hpp"
#include "kit/vault/index_rebuild.hpp"
#include "kit/vault/link_index.hpp"
#include "kit/vault/search_index.hpp"
#include "kit/vault/tag_index.hpp"
#include "kit/vault/vault.hpp"
#include "support/machine_load.hpp"
#include "support/scratch_folder.hpp"
#include "support/vault_generator.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kNotes = 10000;
constexpr std::uint32_t kSeed = 20261213;
constexpr int kRounds = 5;
constexpr auto kPatience = std::chrono::minutes(5);

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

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

}  // namespace

int main() {
    using namespace welmora;
    ScratchFolder scratch("welmora-model-bench");
    const fs::path root = scratch.path() / "vault";
    fs::create_directories(root);
    generateVault(root, kNotes, kSeed);

    ManualMainQueue main;
    AppModel::Services services{Preferences(scratch.path() / "preferences.json"),
                                std::make_shared<MemorySecretStore>(),
                                scratch.path() / "Documents",
                                [] { return std::chrono::system_clock::now(); },
                                ResourceBundle(std::nullopt),
                                std::nullopt,
                                nullptr,
                                {},
                                processEnvironment(),
                                {},
                                scratch.path() / "recovered"};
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
    return 0;
}
