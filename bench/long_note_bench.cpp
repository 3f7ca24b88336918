// A long note in a large vault, through the application model: the generated vault of 100,000
// notes (WELMORA_LONG_NOTE_BENCH_NOTES for another size; WELMORA_BENCH_VAULTS names a folder where
// it is made once and copied from) with a note of about 275 KB at its root whose prose names many
// other notes in plain words. Each round opens a short note, then the long one, and times how
// long the main thread takes to put the long note in the editor (goal: under 0.5 s), how long
// until its unlinked mentions follow, and, with the long note shown, how long a new note takes
// to be made and shown. The main thread is a manual queue, without any toolkit; the longest
// single main-thread step is printed too (a stalled window). The same source, built against an
// earlier tree, prints that build's figures.
#include "app/model/app_model.hpp"
#include "app/model/navigation_store.hpp"
#include "kit/support_secrets/secrets.hpp"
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
#include <functional>
#include <string>
#include <vector>

namespace {

using welmora::median;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kNotes = 100000;
constexpr std::uint32_t kSeed = 20261213;
constexpr std::size_t kLongNoteBytes = 275 * 1000;
constexpr int kRounds = 5;
constexpr auto kPatience = std::chrono::minutes(5);

double msSince(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

void waitFor(welmora::ManualMainQueue& main, const std::function<bool()>& done) {
    if (!main.runUntil(done, std::chrono::duration_cast<std::chrono::milliseconds>(kPatience))) {
        std::fprintf(stderr, "long_note_bench: the model did not finish in time\n");
        std::exit(1);
    }
}

}  // namespace

int main() {
    using namespace welmora;
    std::size_t notes = kNotes;
    if (const char* size = std::getenv("WELMORA_LONG_NOTE_BENCH_NOTES"); size && std::atol(size) > 0)
        notes = static_cast<std::size_t>(std::atol(size));
    ScratchFolder scratch("welmora-long-note-bench");
    const fs::path root = scratch.path() / "vault";
    fs::create_directories(root);
    prepareGeneratedVault(root, notes, kSeed);
    welmora::writeGatheringNote(root, notes, "Long note", kLongNoteBytes, false);

    ManualMainQueue main;
    Preferences preferences(scratch.path() / "preferences.json");
    preferences.setInteger("serverPort", 0);
    AppModel::Services services{.preferences = std::move(preferences),
                                .secrets = std::make_shared<MemorySecretStore>(),
                                .documentsFolder = scratch.path() / "Documents",
                                .recoveryFolder = scratch.path() / "recovered"};
    AppModel model(main, std::move(services));
    auto idle = [&] { return model.vault() != nullptr && !model.isLoading() && !model.reloadPending(); };
    model.open(root);
    waitFor(main, idle);
    const Note longNote = *model.vault()->note("Long note.md");
    const Note shortNote = model.vault()->notes().front();
    std::printf("vault of %zu notes, a note of %ju bytes at its root; machine load average: %s\n", model.vault()->notes().size(),
                static_cast<std::uintmax_t>(fs::file_size(longNote.url)), loadAverage().c_str());

    // The mentions of the shown note change whenever a search's answer is shown.
    int mentionAnswers = 0;
    Subscription mentions = model.navigation().observe([&](NavigationStore::Change change) {
        if (change == NavigationStore::Change::unlinkedMentions && !model.navigation().unlinkedMentions().empty()) ++mentionAnswers;
    });

    std::vector<double> toEditor, toMentions, longestSteps, toNewNote;
    std::size_t mentionCount = 0;
    for (int round = 0; round < kRounds; ++round) {
        // A short note first, its mentions shown.
        model.editing().select(shortNote);
        waitFor(main, [&] { return idle() && main.size() == 0; });

        const int answersBefore = mentionAnswers;
        main.resetLongestStep();
        const auto start = Clock::now();
        model.editing().select(longNote);
        toEditor.push_back(msSince(start));
        if (model.editing().editorContent().size() < kLongNoteBytes) {
            std::fprintf(stderr, "long_note_bench: the editor does not hold the long note\n");
            return 1;
        }
        waitFor(main, [&] { return mentionAnswers > answersBefore; });
        toMentions.push_back(msSince(start));
        mentionCount = model.navigation().unlinkedMentions().size();
        longestSteps.push_back(std::max(toEditor.back(), std::chrono::duration<double, std::milli>(main.longestStep()).count()));

        // A new note made while the long note is shown: until it is the selected note.
        const std::string name = "New note " + std::to_string(round);
        const auto made = Clock::now();
        model.notes().newNote(name, "");
        waitFor(main, [&] { return model.selectedNote() && model.selectedNote()->name() == name; });
        toNewNote.push_back(msSince(made));
        waitFor(main, idle);
        std::printf("round %d: long note to the editor %.0f ms, its %zu mentions after %.0f ms, longest main-thread step "
                    "%.0f ms; a new note shown after %.0f ms; load %s\n",
                    round + 1, toEditor.back(), mentionCount, toMentions.back(), longestSteps.back(), toNewNote.back(),
                    loadAverage().c_str());
    }
    const double editor = median(toEditor);
    std::printf("long note to the editor, median: %.0f ms (goal < 500 ms: %s)\n", editor, editor < 500 ? "met" : "NOT met");
    std::printf("its unlinked mentions shown, median: %.0f ms after the note was chosen\n", median(toMentions));
    std::printf("longest main-thread step, median: %.0f ms\n", median(longestSteps));
    // The first note operation is timed apart: in builds whose local server read a vault of its
    // own when first used, it waited for that reading.
    std::printf("a new note made and shown while the long note is shown, median: %.0f ms (the first: %.0f ms)\n",
                median(toNewNote), toNewNote.front());
    std::printf("machine load average: %s\n", loadAverage().c_str());
    return 0;
}
