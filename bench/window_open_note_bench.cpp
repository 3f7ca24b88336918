// Choosing a note in a large vault, in the real window: the generated vault of 100,000 notes
// (WELMORA_WINDOW_OPEN_NOTE_BENCH_NOTES for another size; WELMORA_BENCH_VAULTS names a folder where
// it is made once and copied from) in the window on a private virtual display (scripts/
// run-with-display, which the program runs itself under when it has no display), the inspector's
// backlinks tab shown. Each round chooses a note not shown before, as a click in the sidebar or
// quick open chooses it, and times, from the choice: the note in the window's model, its name in
// the window's title on screen, and its text on screen in the editor (the page has drawn it and
// the window has drawn a frame after that with the editor shown, not kept blank; goal: under
// 0.5 s), and how long the title showed the new note over the previous note's text (goal: never). Beside it, in the same run and taking
// turns with it, the model alone: a second model of the same vault without a window (on a manual
// main queue, as the model's tests and benchmarks run it) chooses the same notes, timed until it
// holds the note's text. The same source, built against an earlier tree, prints that build's
// figures.
#include "app/model/app_model.hpp"
#include "app/ui/detail_column.hpp"
#include "app/ui/glib_main_executor.hpp"
#include "app/ui/main_window.hpp"
#include "app/ui/window_frame.hpp"
#include "kit/support_secrets/secrets.hpp"
#include "kit/vault/vault.hpp"
#include "support/figures.hpp"
#include "support/machine_load.hpp"
#include "support/scratch_folder.hpp"
#include "support/vault_generator.hpp"
#include "support/window_display.hpp"

#include <adwaita.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using welmora::iterateUntil;
using welmora::median;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kNotes = 100000;
constexpr std::uint32_t kSeed = 20261213;
constexpr int kRounds = 9;
constexpr std::chrono::milliseconds kPatience = std::chrono::minutes(10);  // for the model alone

double msBetween(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double, std::milli>(to - from).count(); }

void waitFor(const std::function<bool()>& done, const char* what) { welmora::waitFor(done, "window_open_note_bench", what); }

void pause(std::chrono::milliseconds quiet) {
    const auto until = Clock::now() + quiet;
    iterateUntil([&] { return Clock::now() > until; });
}

// Wall-clock milliseconds, as a page's Date.now() gives them.
double wallMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// What the window drew: the time and title of each frame, and what the editor's pages drew: the
// first heading of each page's text (each generated note's text has its name as its heading) and
// when the page began to draw it.
struct Drawn {
    struct Frame {
        double at;           // wall-clock ms
        std::string title;   // the title shown
        bool editorShown;    // the editor drawn (not kept blank while a page of another note loads)
    };
    GtkWidget* title = nullptr;
    GtkWidget* editor = nullptr;
    std::vector<Frame> frames;
    std::vector<std::pair<double, std::string>> pages;   // wall-clock ms, the heading drawn
};

// The editor page's first drawing: a script of this benchmark's own, added to every page the
// editor loads, posts the text's first heading and the time of the page's first animation frame,
// which comes right before the page draws. The window shows the text in its first frame after that.
constexpr const char* kDrawnScript =
    "(function () {"
    "  requestAnimationFrame(function () {"
    "    var at = Date.now();"
    "    var c = document.querySelector('.cm-content');"
    "    var heading = ((c ? c.innerText : '').match(/^# (.*)$/m) || ['', ''])[1];"
    "    window.webkit.messageHandlers.benchDrawn.postMessage(JSON.stringify({heading: heading, at: at}));"
    "  });"
    "})();";

// When the window first showed `name` in its title and as its text, from `from` on (wall-clock
// ms; none while it has not), and how long, from `from` on, the title named a note whose text was
// not the one shown.
struct Shown {
    std::optional<double> title;
    std::optional<double> text;
    double mismatchMs = 0;
};

Shown shownSince(const Drawn& drawn, double from, const std::string& name) {
    Shown shown;
    std::string text;  // the heading on screen
    std::size_t page = 0;
    std::optional<double> mismatchFrom;
    for (const auto& [at, title, editorShown] : drawn.frames) {
        // A page is on screen from the first frame the window draws after the page began to draw.
        while (page < drawn.pages.size() && drawn.pages[page].first <= at) text = drawn.pages[page++].second;
        if (at < from) continue;
        if (!shown.title && title.find(name) != std::string::npos) shown.title = at;
        if (!shown.text && editorShown && text == name) shown.text = at;
        const bool mismatch = editorShown && title.find(text) == std::string::npos;
        if (mismatch && !mismatchFrom) mismatchFrom = at;
        if (!mismatch && mismatchFrom) {
            shown.mismatchMs += at - *mismatchFrom;
            mismatchFrom.reset();
        }
    }
    return shown;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace welmora;
    // The window needs a display: a private virtual one, as the window's tests have it.
    runOnPrivateDisplay(argc, argv, "window_open_note_bench");
    std::size_t notes = kNotes;
    if (const char* size = std::getenv("WELMORA_WINDOW_OPEN_NOTE_BENCH_NOTES"); size && std::atol(size) > 0)
        notes = static_cast<std::size_t>(std::atol(size));
    ScratchFolder scratch("welmora-window-open-note-bench");
    const fs::path root = scratch.path() / "vault";
    fs::create_directories(root);
    prepareGeneratedVault(root, notes, kSeed);

    AdwApplication* app = adw_application_new("org.welmora.Welmora.Bench", G_APPLICATION_NON_UNIQUE);
    g_application_set_resource_base_path(G_APPLICATION(app), "/org/welmora/Welmora");
    if (!g_application_register(G_APPLICATION(app), nullptr, nullptr)) {
        std::fprintf(stderr, "window_open_note_bench: the application could not register\n");
        return 1;
    }
    auto services = [&](const char* name) {
        const fs::path home = scratch.path() / name;
        Preferences preferences(home / "preferences.json");
        preferences.setInteger("serverPort", 0);
        preferences.setBoolean("welmora.hasSeenOnboarding", true);
        auto secrets = std::make_shared<MemorySecretStore>();
        secrets->save("wm_bench_key", "api-key");
        AppModel::Services made{.preferences = std::move(preferences),
                                .secrets = std::move(secrets),
                                .documentsFolder = home / "Documents",
                                .recoveryFolder = home / "recovered"};
        made.indexCacheFolder = [folder = home / "index-cache"](const fs::path&) { return folder; };
        return made;
    };

    // The model alone, on a manual main queue.
    ManualMainQueue headlessMain;
    AppModel headless(headlessMain, services("headless"));
    headless.open(root);
    auto headlessIdle = [&] { return headless.vault() && !headless.isLoading() && !headless.reloadPending() && !headless.isServiceBusy(); };
    if (!headlessMain.runUntil(headlessIdle, kPatience)) {
        std::fprintf(stderr, "window_open_note_bench: the model alone did not open the vault in time\n");
        return 1;
    }

    GLibMainExecutor executor;
    auto model = std::make_unique<AppModel>(executor, services("window"));
    GtkWindow* window = launchMainWindow(app, *model, {root.string()}, [] {});
    gtk_window_set_default_size(window, 1400, 900);
    auto idle = [&] { return model->vault() && !model->isLoading() && !model->reloadPending() && !model->isServiceBusy(); };
    waitFor(idle, "the vault's opening");
    model->server().setShowKeySheet(false);
    std::printf("vault of %zu notes; machine load average: %s\n", model->vault()->notes().size(), loadAverage().c_str());

    WindowFrame& frame = *WindowFrame::of(window);
    WebKitWebView* editor = WEBKIT_WEB_VIEW(frame.detail().editorWidget());
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(editor);
    WebKitUserScript* script = webkit_user_script_new(kDrawnScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler(content, "benchDrawn", nullptr);
    Drawn drawn;
    drawn.title = frame.titleWidget();
    drawn.editor = GTK_WIDGET(editor);
    g_signal_connect(content, "script-message-received::benchDrawn", G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, gpointer data) {
                         char* text = jsc_value_to_string(value);
                         nlohmann::json message = nlohmann::json::parse(text ? text : "", nullptr, false);
                         g_free(text);
                         if (message.is_object())
                             static_cast<Drawn*>(data)->pages.emplace_back(message.value("at", 0.0), message.value("heading", ""));
                     }),
                     &drawn);
    g_signal_connect(gtk_widget_get_frame_clock(GTK_WIDGET(window)), "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                         auto* d = static_cast<Drawn*>(data);
                         d->frames.push_back({wallMs(), adw_window_title_get_title(ADW_WINDOW_TITLE(d->title)),
                                              gtk_widget_get_mapped(d->editor) && gtk_widget_get_opacity(d->editor) > 0});
                     }),
                     &drawn);

    // Notes not shown before, spread over the vault.
    std::vector<Note> chosen;
    const auto& all = model->vault()->notes();
    for (int round = 0; round < kRounds + 1; ++round) chosen.push_back(all[(static_cast<std::size_t>(round) * 7919 + 4241) % all.size()]);

    std::vector<double> toModel, toTitle, toText, mismatches, alone;
    for (int round = 0; round <= kRounds; ++round) {
        const Note& note = chosen[static_cast<std::size_t>(round)];
        // The model alone first (round 0 warms both up and is not counted).
        const auto headlessStart = Clock::now();
        headless.editing().select(*headless.vault()->note(note.relativePath));
        const double headlessMs = msBetween(headlessStart, Clock::now());
        headlessMain.runUntil(headlessIdle, kPatience);

        // A second of quiet in the window, then the choice.
        pause(std::chrono::seconds(1));
        const double from = wallMs();
        const auto start = Clock::now();
        model->editing().select(note);
        const double modelMs = msBetween(start, Clock::now());
        const std::string name = note.name();
        Shown shown;
        waitFor([&] {
            shown = shownSince(drawn, from, name);
            return shown.title && shown.text;
        },
                "the note on screen");
        // Frames a little after both, for a mismatch that would end later.
        pause(std::chrono::milliseconds(300));
        shown = shownSince(drawn, from, name);
        if (round == 0) continue;
        alone.push_back(headlessMs);
        toModel.push_back(modelMs);
        toTitle.push_back(*shown.title - from);
        toText.push_back(*shown.text - from);
        mismatches.push_back(shown.mismatchMs);
        std::printf("round %d: the model alone %.0f ms; the window's model %.0f ms, its title on screen %.0f ms, its text on screen %.0f ms; "
                    "title over another note's text %.0f ms; load %s\n",
                    round, headlessMs, modelMs, toTitle.back(), toText.back(), mismatches.back(), loadAverage().c_str());
    }
    const double text = median(toText);
    std::printf("the model alone, median: %.0f ms\n", median(alone));
    std::printf("in the window: the model %.0f ms, the title %.0f ms, the text on screen %.0f ms (median; goal < 500 ms: %s), "
                "%.1f times the model alone\n",
                median(toModel), median(toTitle), text, text < 500 ? "met" : "NOT met", text / std::max(1.0, median(alone)));
    const double worst = *std::max_element(mismatches.begin(), mismatches.end());
    std::printf("the title over another note's text: at most %.0f ms (goal: never: %s)\n", worst, worst == 0 ? "met" : "NOT met");
    std::printf("machine load average: %s\n", loadAverage().c_str());

    gtk_window_destroy(window);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    model.reset();
    g_object_unref(app);
    return 0;
}
