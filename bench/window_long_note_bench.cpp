// A long note in a large vault, in the real window: the generated vault of 100,000 notes
// (WELMORA_WINDOW_LONG_NOTE_BENCH_NOTES for another size; WELMORA_BENCH_VAULTS names a folder
// where it is made once and copied from) with a hub note of about 275 KB at its root, whose prose
// names many other notes, carries the tags most notes carry and links to notes that do not exist.
// The window (on a private virtual display: scripts/run-with-display, which the program runs
// itself under when it has no display) shows the inspector's backlinks tab. Each round opens a
// short note, then the hub note, and times how long the main thread takes to put the hub note's
// text in the editor's model and until the editor's page has loaded it (goal: under 0.5 s), and
// the longest gap between two frames of the window meanwhile and for a second after (goal: no gap
// over 0.2 s). The same source, built against an earlier tree, prints that build's figures.
#include "app/model/app_model.hpp"
#include "app/ui/detail_column.hpp"
#include "app/ui/glib_main_executor.hpp"
#include "app/ui/main_window.hpp"
#include "app/ui/window_frame.hpp"
#include "kit/support_secrets/secrets.hpp"
#include "kit/vault/index_cache.hpp"
#include "kit/vault/vault.hpp"
#include "support/figures.hpp"
#include "support/machine_load.hpp"
#include "support/scratch_folder.hpp"
#include "support/vault_generator.hpp"
#include "support/window_display.hpp"

#include <adwaita.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using welmora::iterateUntil;
using welmora::median;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kNotes = 100000;
constexpr std::uint32_t kSeed = 20261213;
constexpr std::size_t kLongNoteBytes = 275 * 1000;
constexpr int kRounds = 5;

double msBetween(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double, std::milli>(to - from).count(); }

void waitFor(const std::function<bool()>& done, const char* what) { welmora::waitFor(done, "window_long_note_bench", what); }

// The window's frames: each tick's time, while counting.
struct Frames {
    bool counting = false;
    Clock::time_point last;
    double longestGapMs = 0;
};

}  // namespace

int main(int argc, char** argv) {
    using namespace welmora;
    // The window needs a display: a private virtual one, as the window's tests have it.
    runOnPrivateDisplay(argc, argv, "window_long_note_bench");
    std::size_t notes = kNotes;
    if (const char* size = std::getenv("WELMORA_WINDOW_LONG_NOTE_BENCH_NOTES"); size && std::atol(size) > 0)
        notes = static_cast<std::size_t>(std::atol(size));
    ScratchFolder scratch("welmora-window-long-note-bench");
    const fs::path root = scratch.path() / "vault";
    fs::create_directories(root);
    prepareGeneratedVault(root, notes, kSeed);
    writeGatheringNote(root, notes, "Hub note", kLongNoteBytes, true);

    AdwApplication* app = adw_application_new("org.welmora.Welmora.Bench", G_APPLICATION_NON_UNIQUE);
    g_application_set_resource_base_path(G_APPLICATION(app), "/org/welmora/Welmora");
    if (!g_application_register(G_APPLICATION(app), nullptr, nullptr)) {
        std::fprintf(stderr, "window_long_note_bench: the application could not register\n");
        return 1;
    }
    GLibMainExecutor executor;
    Preferences preferences(scratch.path() / "preferences.json");
    preferences.setInteger("serverPort", 0);
    preferences.setBoolean("welmora.hasSeenOnboarding", true);
    auto secrets = std::make_shared<MemorySecretStore>();
    secrets->save("wm_bench_key", "api-key");
    AppModel::Services services{.preferences = std::move(preferences),
                                .secrets = std::move(secrets),
                                .documentsFolder = scratch.path() / "Documents",
                                .recoveryFolder = scratch.path() / "recovered"};
    services.indexCacheFolder = [folder = scratch.path() / "index-cache"](const fs::path&) { return folder; };
    auto model = std::make_unique<AppModel>(executor, std::move(services));
    GtkWindow* window = launchMainWindow(app, *model, {root.string()}, [] {});
    gtk_window_set_default_size(window, 1400, 900);
    auto idle = [&] { return model->vault() && !model->isLoading() && !model->reloadPending() && !model->isServiceBusy(); };
    waitFor(idle, "the vault's opening");
    model->server().setShowKeySheet(false);
    const Note hub = *model->vault()->note("Hub note.md");
    // A short note other than the one the window opened on, so that choosing it loads its page.
    const auto& all = model->vault()->notes();
    const bool frontShown = model->selectedNote() && model->selectedNote()->relativePath == all.front().relativePath;
    const Note shortNote = all[frontShown ? 1 : 0];
    std::printf("vault of %zu notes, a note of %ju bytes at its root; machine load average: %s\n", model->vault()->notes().size(),
                static_cast<std::uintmax_t>(fs::file_size(hub.url)), loadAverage().c_str());

    WindowFrame& frame = *WindowFrame::of(window);
    WebKitWebView* editor = WEBKIT_WEB_VIEW(frame.detail().editorWidget());
    int loads = 0;
    g_signal_connect(editor, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer count) {
                         if (event == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(count);
                     }),
                     &loads);
    Frames frames;
    gtk_widget_add_tick_callback(
        GTK_WIDGET(window),
        +[](GtkWidget*, GdkFrameClock*, gpointer data) -> gboolean {
            auto* f = static_cast<Frames*>(data);
            const auto now = Clock::now();
            if (f->counting) f->longestGapMs = std::max(f->longestGapMs, msBetween(f->last, now));
            f->last = now;
            return G_SOURCE_CONTINUE;
        },
        &frames, nullptr);

    std::vector<double> toModel, toPage, gaps;
    for (int round = 0; round < kRounds; ++round) {
        model->editing().select(shortNote);
        int before = loads;
        waitFor([&] { return loads > before && idle(); }, "the short note's page");
        // A second of quiet: the short note's lists and pages settle.
        const auto quiet = Clock::now() + std::chrono::seconds(1);
        iterateUntil([&] { return Clock::now() > quiet; });

        before = loads;
        frames.counting = false;
        iterateUntil([&] { return frames.last > Clock::now() - std::chrono::milliseconds(20); });
        frames.longestGapMs = 0;
        frames.counting = true;
        const auto start = Clock::now();
        model->editing().select(hub);
        toModel.push_back(msBetween(start, Clock::now()));
        waitFor([&] { return loads > before; }, "the hub note's page");
        toPage.push_back(msBetween(start, Clock::now()));
        const auto after = Clock::now() + std::chrono::seconds(1);
        iterateUntil([&] { return Clock::now() > after; });
        frames.counting = false;
        gaps.push_back(frames.longestGapMs);
        std::printf("round %d: the hub note in the editor's model after %.0f ms, its page loaded after %.0f ms; longest gap "
                    "between frames %.0f ms; load %s\n",
                    round + 1, toModel.back(), toPage.back(), gaps.back(), loadAverage().c_str());
    }
    const double page = median(toPage);
    const double gap = median(gaps);
    std::printf("the hub note in the editor, median: %.0f ms (goal < 500 ms: %s)\n", page, page < 500 ? "met" : "NOT met");
    std::printf("longest gap between frames, median: %.0f ms (goal <= 200 ms: %s)\n", gap, gap <= 200 ? "met" : "NOT met");
    std::printf("machine load average: %s\n", loadAverage().c_str());

    gtk_window_destroy(window);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    model.reset();
    g_object_unref(app);
    return 0;
}
