// The main window in this process, over a model of real folders: what it opens at start, its
// title and size, and the colour scheme that follows the reading theme.
#include "app/model/app_model.hpp"
#include "app/ui/detail_column.hpp"
#include "app/ui/first_paint.hpp"
#include "app/ui/glib_main_executor.hpp"
#include "app/ui/main_window.hpp"
#include "app/ui/theme.hpp"
#include "app/ui/window_frame.hpp"
#include "app/ui/window_size.hpp"
#include "kit/support_secrets/secrets.hpp"
#include "main_loop.hpp"
#include "web_harness.hpp"
#include "web_processes.hpp"
#include "widget_tree.hpp"
#include "screenshot.hpp"
#include "window_fixture.hpp"
#include "window_test_services.hpp"
#include "support/temp_dir.hpp"
#include "test_application.hpp"

#include <adwaita.h>
#include <webkit/webkit.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using welmora::AppModel;
using welmora::testing::iterateUntil;
using welmora::testing::TempDir;

class MainWindowTest : public welmora::testing::WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        vault.write("Alpha.md", "# Alpha\n");
        vault.write("Beta.md", "# Beta\n");
        vault.write("notes/Gamma.md", "# Gamma\n");
        vault.write("notes/readme.txt", "not a note\n");
    }

    void closeWindows() { welmora::testing::destroyWindows(app); }
};

TEST_F(MainWindowTest, OpensTheFirstExistingPathAmongTheArguments) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string selected;  // relative path of the selected note
    };
    const std::string root = vault.path().string();
    const std::vector<Case> cases = {
        {"a folder selects its first note", {root}, "Alpha.md"},
        {"a note selects that note", {root + "/Beta.md"}, "Beta.md"},
        {"a note in a subfolder opens that folder", {root + "/notes/Gamma.md"}, "Gamma.md"},
        {"options and missing paths are passed over", {"--verbose", root + "/missing.md", root + "/Beta.md"}, "Beta.md"},
        {"only the first existing path counts", {root + "/Beta.md", root + "/notes/Gamma.md"}, "Beta.md"},
        {"a redundant current-folder component", {root + "/./Beta.md"}, "Beta.md"},
    };
    for (const auto& c : cases) {
        makeModel();
        int painted = 0;
        GtkWindow* window = welmora::launchMainWindow(app, *model, c.args, [&] { ++painted; });
        ASSERT_TRUE(idle()) << c.name;
        ASSERT_TRUE(model->selectedNote()) << c.name;
        EXPECT_EQ(model->selectedNote()->relativePath, c.selected) << c.name;
        EXPECT_TRUE(iterateUntil([&] { return painted > 0; })) << c.name << ": the first frame is reported";
        EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window))) << c.name;
        closeWindows();
    }
}

TEST_F(MainWindowTest, AFirstExistingPathThatIsNoNoteOpensNothing) {
    makeModel();
    const std::string root = vault.path().string();
    // The text file is the path to open; the model ignores it and the vault after it is not
    // looked at.
    welmora::launchMainWindow(app, *model, {root + "/missing", "-x", root + "/notes/readme.txt", root}, [] {});
    // The window is up and the loop has run; nothing was asked of the model.
    bool painted = false;
    GtkWindow* window = GTK_WINDOW(gtk_application_get_windows(GTK_APPLICATION(app))->data);
    welmora::afterFirstFrame(GTK_WIDGET(window), [&] { painted = true; });
    ASSERT_TRUE(iterateUntil([&] { return painted; }));
    EXPECT_EQ(model->vault(), nullptr);
    EXPECT_FALSE(model->isLoading());
    EXPECT_EQ(model->status(), "");
}

TEST_F(MainWindowTest, IsTheApplicationsOneTitledWindowSizedToTheScreen) {
    makeModel();
    GtkWindow* window = welmora::launchMainWindow(app, *model, {}, [] {});
    GList* windows = gtk_application_get_windows(GTK_APPLICATION(app));
    ASSERT_EQ(g_list_length(windows), 1u);
    EXPECT_EQ(windows->data, window);
    EXPECT_STREQ(gtk_window_get_title(window), "Welmora");
    EXPECT_TRUE(ADW_IS_APPLICATION_WINDOW(window));

    int width = 0, height = 0;
    gtk_window_get_default_size(window, &width, &height);
    // The test display is 1920 x 1080 without a window manager: the whole screen is usable.
    EXPECT_EQ(welmora::defaultWindowSize(gtk_widget_get_display(GTK_WIDGET(window))), (welmora::WindowSize{1240, 820}));
    EXPECT_EQ(width, 1240);
    EXPECT_EQ(height, 820);

    // The content cannot be made smaller than the minimum.
    int minWidth = 0, minHeight = 0;
    gtk_widget_measure(GTK_WIDGET(window), GTK_ORIENTATION_HORIZONTAL, -1, &minWidth, nullptr, nullptr, nullptr);
    gtk_widget_measure(GTK_WIDGET(window), GTK_ORIENTATION_VERTICAL, -1, &minHeight, nullptr, nullptr, nullptr);
    EXPECT_GE(minWidth, welmora::kMinimumWindowSize.width);
    EXPECT_GE(minHeight, welmora::kMinimumWindowSize.height);
}

TEST_F(MainWindowTest, TheColourSchemeFollowsTheModelsTheme) {
    makeModel();
    welmora::ThemeFollower follower(model->appearance());
    AdwStyleManager* styles = adw_style_manager_get_default();
    EXPECT_EQ(adw_style_manager_get_color_scheme(styles), ADW_COLOR_SCHEME_DEFAULT) << "the default theme is the system's";

    using Theme = welmora::Appearance::Theme;
    struct Case {
        Theme theme;
        AdwColorScheme scheme;
        bool dark;
    };
    const std::vector<Case> cases = {
        {Theme::dark, ADW_COLOR_SCHEME_FORCE_DARK, true},
        {Theme::sepia, ADW_COLOR_SCHEME_FORCE_LIGHT, false},
        {Theme::dark, ADW_COLOR_SCHEME_FORCE_DARK, true},
        {Theme::light, ADW_COLOR_SCHEME_FORCE_LIGHT, false},
        {Theme::system, ADW_COLOR_SCHEME_DEFAULT, false},  // the test session's desktop is light
    };
    for (const auto& c : cases) {
        auto appearance = model->appearance().appearance();
        appearance.theme = c.theme;
        model->appearance().setAppearance(appearance);
        EXPECT_TRUE(iterateUntil([&] { return adw_style_manager_get_color_scheme(styles) == c.scheme; }))
            << toString(c.theme);
        EXPECT_EQ(static_cast<bool>(adw_style_manager_get_dark(styles)), c.dark) << toString(c.theme);
    }
}

TEST_F(MainWindowTest, TheReaderShowsTheSelectedNoteAndItsLinksSelectNotes) {
    vault.write("Beta.md", "# Beta\n\nSee [[Alpha]] and ![pic](pic.png).\n");
    makeModel();
    int painted = 0;
    GtkWindow* window = welmora::launchMainWindow(app, *model, {(vault / "Beta.md").string()}, [&] { ++painted; });
    ASSERT_TRUE(idle());
    // The window opens on the editor; the reader's web view is made when the reader first shows.
    model->editing().setReadingPreview(true);
    ASSERT_TRUE(idle());
    WebKitWebView* reader = WEBKIT_WEB_VIEW(welmora::testing::firstBelow(
        welmora::WindowFrame::of(window)->detail().readerWidget(), [](GtkWidget* w) { return WEBKIT_IS_WEB_VIEW(w); }));
    ASSERT_NE(reader, nullptr);
    const std::string heading = "document.querySelector('h1') ? document.querySelector('h1').textContent : ''";
    EXPECT_TRUE(welmora::testing::evaluatesTo(reader, heading, "\"Beta\""));
    EXPECT_TRUE(iterateUntil([&] { return painted == 1; })) << "the first painted page is reported once the note shows";
    // Relative addresses of the page lead into the note's folder.
    EXPECT_TRUE(welmora::testing::evaluatesTo(reader, "document.querySelector('img').src",
                                              "\"file://" + (vault / "pic.png").string() + "\""));

    // A click on a wikilink selects its note, whose page replaces the old one.
    welmora::testing::evaluate(reader, "document.querySelector('a.wikilink').click()");
    ASSERT_TRUE(iterateUntil([&] { return model->selectedNote() && model->selectedNote()->relativePath == "Alpha.md"; }));
    EXPECT_TRUE(welmora::testing::evaluatesTo(reader, heading, "\"Alpha\""));

    // A change of the model's selection shows that note.
    model->editing().selectByPath("notes/Gamma.md");
    EXPECT_TRUE(welmora::testing::evaluatesTo(reader, heading, "\"Gamma\""));
    EXPECT_EQ(painted, 1);
}

TEST_F(MainWindowTest, AnEditorStartedBeforeTheWindowIsTheNoteColumnsAndLoadsItsPageOnce) {
    makeModel();
    model->open(vault / "Beta.md");
    ASSERT_TRUE(idle());
    // The editor's page starts loading before there is any window.
    std::unique_ptr<welmora::EditorView> editor = welmora::DetailColumn::startEditor(model->editing(), model->appearance());
    ASSERT_EQ(gtk_application_get_windows(GTK_APPLICATION(app)), nullptr);
    auto* view = WEBKIT_WEB_VIEW(editor->widget());
    EXPECT_TRUE(webkit_web_view_is_loading(view)) << "the page is on its way";
    int started = 0;
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer count) {
                         if (event == WEBKIT_LOAD_STARTED) ++*static_cast<int*>(count);
                     }),
                     &started);

    // The note column takes that editor with its page, rather than making or loading another.
    GtkWindow* shown = plainWindow();
    welmora::WindowFrame* frame =
        welmora::WindowFrame::install(shown, *model, gtk_label_new("reader"), welmora::FrameServices{}, std::move(editor));
    EXPECT_EQ(frame->detail().editorWidget(), GTK_WIDGET(view));
    ASSERT_TRUE(present(shown));
    const std::string text = "(document.querySelector('.cm-content') || {}).textContent || null";
    ASSERT_TRUE(welmora::testing::evaluatesTo(view, text, "\"# Beta\""));
    EXPECT_EQ(started, 1) << "one page load";

    // The column's handlers reach the editing session: a change from the page is unsaved text.
    welmora::testing::evaluate(view, R"(window.webkit.messageHandlers.editor.postMessage({type: "change", content: "# Beta!\n", version: 0}); 0)");
    EXPECT_TRUE(iterateUntil([&] { return model->editing().isDirty(); }));
    EXPECT_EQ(model->editing().currentEditorText(), "# Beta!\n");
}

// Another note chosen, Alpha to Beta, in `view` (the editor's or the reader's): no frame from the
// choice until the new note is on screen shows Beta's name in the title over Alpha's text. Every
// page `view` loads reports the heading it shows (`headingScript`, run in the page) at its first
// animation frame, right before it draws it; each frame of the window records the title, that
// heading and whether the view is in sight. The pages' processes are held from the choice until a
// frame names Beta. With WELMORA_SCREENSHOT_DIR set, the first frame
// that names Beta is saved there as `shot`.
void expectNoTitleOverThePreviousNote(GtkWindow* window, WebKitWebView* view, const std::string& headingScript,
                                      const std::string& shot, const std::function<void()>& choose) {
    welmora::WindowFrame& frame = *welmora::WindowFrame::of(window);
    // Alpha's page has drawn its first frames.
    welmora::testing::evaluateAsync(view, "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => "
                                          "requestAnimationFrame(r)))); return 1;");
    struct Watch {
        GtkWidget* title = nullptr;
        GtkWidget* view = nullptr;
        std::string heading = "Alpha";  // the heading the view's page drew last
        struct Frame {
            std::string title;
            std::string heading;
            bool shown;
        };
        std::vector<Frame> frames;
        std::string keep;  // where the frame that first names Beta is saved, if anywhere
        std::string shot;
        bool saved = false;
    } watch;
    watch.title = frame.titleWidget();
    watch.view = GTK_WIDGET(view);
    watch.shot = shot;
    if (const char* keep = std::getenv("WELMORA_SCREENSHOT_DIR")) watch.keep = keep;
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    const std::string source = "requestAnimationFrame(function () {"
                               "  window.webkit.messageHandlers.testDrawn.postMessage((function () {" +
                               headingScript + "})());});";
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler(content, "testDrawn", nullptr);
    const gulong drawn = g_signal_connect(content, "script-message-received::testDrawn",
                                          G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, gpointer data) {
                                              char* heading = jsc_value_to_string(value);
                                              static_cast<Watch*>(data)->heading = heading ? heading : "";
                                              g_free(heading);
                                          }),
                                          &watch);
    GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(window));
    const gulong painted = g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                                                auto* w = static_cast<Watch*>(data);
                                                const std::string title = adw_window_title_get_title(ADW_WINDOW_TITLE(w->title));
                                                const bool shown = gtk_widget_get_mapped(w->view) && gtk_widget_get_opacity(w->view) > 0;
                                                w->frames.push_back({title, w->heading, shown});
                                                if (!w->saved && !w->keep.empty() && title.find("Beta") != std::string::npos &&
                                                    std::exchange(w->saved, true) == false)
                                                    welmora::testing::saveScreenshot(gtk_widget_get_ancestor(w->view, GTK_TYPE_WINDOW),
                                                                                     fs::path(w->keep) / w->shot);
                                            }),
                                            &watch);

    // The pages' processes are held from the choice until a frame names Beta, so that frame comes
    // before Beta's page can draw however fast the page or slow the window is.
    const std::vector<int> pages = welmora::testing::webProcessesUnder(::getpid());
    for (int page : pages) ::kill(page, SIGSTOP);
    choose();
    const bool titled = iterateUntil([&] {
        return std::any_of(watch.frames.begin(), watch.frames.end(),
                           [](const Watch::Frame& f) { return f.title.find("Beta") != std::string::npos; });
    });
    for (int page : pages) ::kill(page, SIGCONT);
    const bool onScreen = titled && iterateUntil([&] {
        return !watch.frames.empty() && watch.frames.back().heading == "Beta" && watch.frames.back().shown;
    });
    g_signal_handler_disconnect(clock, painted);
    g_signal_handler_disconnect(content, drawn);
    ASSERT_TRUE(titled) << "a frame names the chosen note while its page is held";
    ASSERT_TRUE(onScreen) << "the new note comes on screen";
    ASSERT_TRUE(std::any_of(watch.frames.begin(), watch.frames.end(),
                            [](const Watch::Frame& f) { return f.title.find("Beta") != std::string::npos && f.heading == "Alpha"; }))
        << "a frame came between the new title and the new page's drawing";
    for (std::size_t i = 0; i < watch.frames.size(); ++i) {
        const auto& f = watch.frames[i];
        EXPECT_FALSE(f.shown && f.title.find("Beta") != std::string::npos && f.heading != "Beta")
            << "frame " << i << " of " << watch.frames.size() << ": the title \"" << f.title << "\" over the text of " << f.heading;
    }
}

// Another note chosen in the editor: its title never stands over the previous note's text.
TEST_F(MainWindowTest, ANoteChosenNeverHasItsTitleOverThePreviousNotesText) {
    makeModel();
    GtkWindow* window = welmora::launchMainWindow(app, *model, {(vault / "Alpha.md").string()}, [] {});
    ASSERT_TRUE(idle());
    welmora::WindowFrame& frame = *welmora::WindowFrame::of(window);
    auto* editor = WEBKIT_WEB_VIEW(frame.detail().editorWidget());
    const std::string text = "(document.querySelector('.cm-content') || {}).textContent || null";
    ASSERT_TRUE(welmora::testing::evaluatesTo(editor, text, "\"# Alpha\""));
    expectNoTitleOverThePreviousNote(
        window, editor,
        "var c = document.querySelector('.cm-content'); return ((c ? c.innerText : '').match(/^# (.*)$/m) || ['', ''])[1];",
        "note-switch.png", [&] { model->editing().selectByPath("Beta.md"); });
    EXPECT_TRUE(welmora::testing::evaluatesTo(editor, text, "\"# Beta\""));
}

// The same in Read mode, and a page of the same note made again stays in sight.
TEST_F(MainWindowTest, ANoteChosenInReadModeNeverHasItsTitleOverThePreviousNotesPage) {
    makeModel();
    GtkWindow* window = welmora::launchMainWindow(app, *model, {(vault / "Alpha.md").string()}, [] {});
    ASSERT_TRUE(idle());
    model->editing().setReadingPreview(true);
    ASSERT_TRUE(idle());
    welmora::WindowFrame& frame = *welmora::WindowFrame::of(window);
    auto* reader = WEBKIT_WEB_VIEW(welmora::testing::firstBelow(frame.detail().readerWidget(),
                                                                [](GtkWidget* w) { return WEBKIT_IS_WEB_VIEW(w); }));
    ASSERT_NE(reader, nullptr);
    const std::string heading = "document.querySelector('h1') ? document.querySelector('h1').textContent : null";
    ASSERT_TRUE(welmora::testing::evaluatesTo(reader, heading, "\"Alpha\""));
    expectNoTitleOverThePreviousNote(window, reader, "var h = document.querySelector('h1'); return h ? h.textContent : '';",
                                     "note-switch-read.png", [&] { model->editing().selectByPath("Beta.md"); });
    EXPECT_TRUE(welmora::testing::evaluatesTo(reader, heading, "\"Beta\""));

    // The note's file written from outside: its page is made again, and stays in sight meanwhile.
    int hidden = 0;
    const gulong opacity = g_signal_connect(reader, "notify::opacity", G_CALLBACK(+[](GtkWidget* w, GParamSpec*, gpointer count) {
                                                if (gtk_widget_get_opacity(w) == 0) ++*static_cast<int*>(count);
                                            }),
                                            &hidden);
    vault.write("Beta.md", "# Beta\n\nMore.\n");
    EXPECT_TRUE(welmora::testing::evaluatesTo(reader, "document.body.textContent.includes('More.')", "true"));
    g_signal_handler_disconnect(reader, opacity);
    EXPECT_EQ(hidden, 0);
}

TEST(FirstPaintReport, WritesOneLineOnceAndNothingWithoutAFile) {
    TempDir dir;
    const fs::path file = dir / "painted";
    welmora::FirstPaintReport report(file);
    report();
    const std::string first = dir.read("painted");
    report();
    EXPECT_EQ(dir.read("painted"), first) << "only the first call writes";
    ASSERT_EQ(first.rfind("first-paint ", 0), 0u) << first;
    ASSERT_EQ(first.back(), '\n');
    EXPECT_GT(std::stoll(first.substr(12)), 0);

    welmora::FirstPaintReport none(std::nullopt);
    none();
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
