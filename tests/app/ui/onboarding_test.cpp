// The first-run sheet over a model of real folders: paging with Continue, Back and the Return
// key, the page dots as drawn, the three ways to get a vault on empty, filled and
// subfolder-only folders, and the first start that shows the sheet until Skip is pressed.
#include "app/model/app_model.hpp"
#include "app/ui/application_actions.hpp"
#include "app/ui/glib_main_executor.hpp"
#include "app/ui/main_window.hpp"
#include "app/ui/window_frame.hpp"
#include "app/ui/window_sheets.hpp"
#include "kit/vault/vault.hpp"
#include "main_loop.hpp"
#include "support/temp_dir.hpp"
#include "web_harness.hpp"
#include "widget_tree.hpp"
#include "window_fixture.hpp"
#include "window_test_services.hpp"
#include "test_application.hpp"

#include <adwaita.h>
#include <gtest/gtest.h>

#include "pointer.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using welmora::AppModel;
using welmora::ChooserRequest;
using welmora::ConfirmAnswer;
using welmora::FrameServices;
using welmora::SheetKind;
using welmora::WindowSheets;
using welmora::testing::iterateUntil;
using welmora::testing::TempDir;
using welmora::testing::widgetsBelow;

// The preference key that marks onboarding as seen. makeFirstRunModel removes it so the sheet
// appears. The Skip test reads it back as true, and the close test expects it not to be true.
constexpr const char* kOnboardingKey = "welmora.hasSeenOnboarding";

// What the chooser and confirmation seams were asked, and what they answer.
struct Choosers {
    // Every chooser request, in call order. Tests check its size to know that the sheet asked
    // exactly once.
    std::vector<ChooserRequest> asked;
    // Passed to every chooser callback; nullopt plays a cancelled dialog.
    std::optional<fs::path> answer;
    // Only the heading of each confirmation is kept; its other texts are ignored.
    std::vector<std::string> confirmations;
    // Every confirmation gets this answer, so by default a confirmation declines, which the root
    // case relies on.
    ConfirmAnswer confirmAnswer = ConfirmAnswer::cancel;

    // The callbacks capture this and call done at once, inside the request, so the sheet's next
    // step runs before the request returns. Reassigning the Choosers member, as the case loop
    // does, keeps the capture valid and changes what later requests see.
    FrameServices services() {
        return {.chooser = [this](GtkWindow*, const ChooserRequest& r, std::function<void(std::optional<fs::path>)> done) {
                    asked.push_back(r);
                    done(answer);
                },
                .confirm = [this](GtkWindow*, const std::string& heading, const std::string&, const std::string&,
                                  const std::string&, std::function<void(ConfirmAnswer)> done) {
                    confirmations.push_back(heading);
                    done(confirmAnswer);
                },
                .pandocAvailable = [] { return false; }};
    }
};

// The labels of the buttons the user sees, top to bottom and left to right.
std::vector<std::string> shownButtons(GtkWidget* root) {
    std::vector<std::string> labels;
    // Only mapped buttons count, so buttons hidden on the current page are left out; the order is
    // the order widgetsBelow yields them.
    for (GtkWidget* b : widgetsBelow(root, [](GtkWidget* w) { return GTK_IS_BUTTON(w) && gtk_widget_get_mapped(w); })) {
        const char* label = gtk_button_get_label(GTK_BUTTON(b));
        // Buttons without a text label, such as icon-only ones, are skipped.
        if (label) labels.push_back(label);
    }
    return labels;
}

GtkWidget* shownButton(GtkWidget* root, const std::string& label) {
    return welmora::testing::buttonLabelled(root, label, true);
}

GtkStack* slides(GtkWidget* root) {
    auto stacks = widgetsBelow(root, [](GtkWidget* w) { return GTK_IS_STACK(w); });
    // Exactly one stack is expected under root; any other count gives nullptr, which settle turns
    // into a failed assertion and shownSlide into an empty list.
    return stacks.size() == 1 ? GTK_STACK(stacks.front()) : nullptr;
}

// The texts of the slide shown: its title and body.
std::vector<std::string> shownSlide(GtkWidget* root) {
    std::vector<std::string> texts;
    GtkStack* stack = slides(root);
    if (!stack) return texts;
    // Collects every label below the visible child, so expectPage's check for exactly two texts
    // means a slide holds only a title label and a body label.
    for (GtkWidget* l : widgetsBelow(gtk_stack_get_visible_child(stack), [](GtkWidget* w) { return GTK_IS_LABEL(w); })) {
        texts.push_back(gtk_label_get_text(GTK_LABEL(l)));
    }
    return texts;
}

// The page dots as drawn: for each dot along the indicator's middle row, whether it is drawn in
// full colour (true) or faintly (false). `accentIsBlue` tells whether the full ones are blue-ish,
// as the default accent colour is.
struct Dots {
    // One entry per run of painted pixels found on the middle row, left to right.
    std::vector<bool> strong;
    // Starts true and is cleared by any strong dot that is not blue-ish.
    bool accentIsBlue = true;
};

Dots drawnDots(GtkWidget* root) {
    Dots dots;
    auto areas = widgetsBelow(root, [](GtkWidget* w) { return GTK_IS_DRAWING_AREA(w); });
    // ADD_FAILURE records a non-fatal failure and the empty result is returned, so the caller's
    // comparison of dots fails too instead of the test stopping here.
    if (areas.size() != 1) {
        ADD_FAILURE() << "expected one indicator, found " << areas.size();
        return dots;
    }
    GtkWidget* area = areas.front();
    const int width = gtk_widget_get_width(area);
    const int height = gtk_widget_get_height(area);
    // A widget that has not been given a size can't be snapshot at a useful size, so this is
    // checked before drawing.
    if (width <= 0 || height <= 0) {
        ADD_FAILURE() << "the indicator has no size";
        return dots;
    }
    // The area is drawn through a widget paintable into a render node. That node is then rendered
    // by the window's own renderer into a texture, so the pixels checked are the ones the renderer
    // produces.
    GdkPaintable* paintable = gtk_widget_paintable_new(area);
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable, snapshot, width, height);
    GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
    // The paintable is released once the node is taken from the snapshot; only the node is needed
    // from here on.
    g_object_unref(paintable);
    if (!node) {
        ADD_FAILURE() << "the indicator drew nothing";
        return dots;
    }
    GskRenderer* renderer = gtk_native_get_renderer(gtk_widget_get_native(area));
    const graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, float(width), float(height));
    GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &bounds);
    gsk_render_node_unref(node);
    const int texWidth = gdk_texture_get_width(texture);
    const int texHeight = gdk_texture_get_height(texture);
    // Four bytes per pixel, and the row stride passed below is texWidth * 4; for example, a 100×12
    // texture needs 4800 bytes.
    std::vector<guchar> pixels(std::size_t(texWidth) * texHeight * 4);
    gdk_texture_download(texture, pixels.data(), std::size_t(texWidth) * 4);
    g_object_unref(texture);

    // Runs of painted pixels along the middle row (cairo's byte order: B, G, R, A premultiplied).
    const guchar* row = pixels.data() + std::size_t(texHeight / 2) * texWidth * 4;
    int peakAlpha = -1;
    const guchar* peak = nullptr;
    // The loop runs one step past the last pixel with alpha forced to 0, so a dot that touches the
    // right edge still closes its run and is counted.
    for (int x = 0; x <= texWidth; ++x) {
        const int alpha = x < texWidth ? row[x * 4 + 3] : 0;
        if (alpha > 0) {
            // Only the pixel with the highest alpha in a run is kept, so the dot is judged by its
            // most opaque pixel rather than by its softer edges.
            if (alpha > peakAlpha) {
                peakAlpha = alpha;
                peak = row + x * 4;
            }
        } else if (peakAlpha >= 0) {
            // With a threshold of 200 out of 255, a run peaking at alpha 255 counts as strong and
            // one peaking at 120 as faint.
            const bool strong = peakAlpha > 200;
            dots.strong.push_back(strong);
            // In this byte order peak[0] is blue and peak[2] is red. A strong dot with red 200 and
            // blue 80 clears accentIsBlue; one with blue 230 and red 50 leaves it set.
            if (strong && !(peak[0] > peak[2])) dots.accentIsBlue = false;
            // Resetting to -1 means the next painted pixel starts a new run.
            peakAlpha = -1;
        }
    }
    return dots;
}

std::vector<std::string> notesOf(const AppModel& model) {
    std::vector<std::string> paths;
    // The paths are sorted so that comparing them with a case's expected list does not depend on
    // the order the vault lists its notes.
    for (const auto& note : model.vault()->notes()) paths.push_back(note.relativePath);
    std::sort(paths.begin(), paths.end());
    return paths;
}


class OnboardingTest : public welmora::testing::WindowTest {
protected:
    // The sheets, windows and model are released before WindowTest::TearDown runs.
    void TearDown() override {
        closeWindow();
        WindowTest::TearDown();
    }

    // A model over `home` whose preferences have never seen onboarding.
    void makeFirstRunModel(const fs::path& home) {
        welmora::Preferences(home / "preferences.json").setInteger("serverPort", 0);
        auto services = welmora::testing::windowTestServices(home);
        // With the key removed, the model reports showOnboarding(), which the Skip test asserts
        // before it opens a window.
        services.preferences.remove(kOnboardingKey);
        model = std::make_unique<AppModel>(executor, std::move(services));
    }

    // A plain window over a first-run model in `home`, presenting the window's own sheets; answers
    // once the onboarding sheet is on screen.
    void startFirstRun(const fs::path& home) {
        makeFirstRunModel(home);
        // A bare application window with WindowSheets attached directly, instead of
        // launchMainWindow, so the fixture's frameServices and its Choosers answer every chooser
        // and confirmation.
        window = GTK_WINDOW(adw_application_window_new(GTK_APPLICATION(app)));
        sheets = std::make_unique<WindowSheets>(window, *model, *frameServices, welmora::defaultSheetBuilders());
        gtk_window_present(window);
        // A failed ASSERT only returns from this helper, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop the test.
        ASSERT_TRUE(waitForOnboarding(*sheets));
        // The sheet's window is read only after it is mapped, so sheet() always refers to the
        // window the onboarding sheet uses.
        sheetWindow = sheets->sheetWindow();
    }

    static bool waitForOnboarding(const WindowSheets& s) {
        return iterateUntil([&] {
            return s.shown() == SheetKind::onboarding && s.sheetWindow() && gtk_widget_get_mapped(GTK_WIDGET(s.sheetWindow()));
        });
    }

    void closeWindow() {
        // WindowSheets was built over the window and the model, so it is destroyed before either
        // of them.
        sheets.reset();
        welmora::testing::destroyWindows(app);
        window = nullptr;
        sheetWindow = nullptr;
        // The model goes last; the Skip test relies on its preference writes being made by this
        // point.
        model.reset();
    }

    GtkWidget* sheet() const { return GTK_WIDGET(sheetWindow); }

    // Lets a page change finish its fade.
    void settle() {
        GtkStack* stack = slides(sheet());
        ASSERT_TRUE(stack);
        // This waits for the stack's transition to end, so the visible child is the new page and
        // not the one fading out.
        ASSERT_TRUE(iterateUntil([&] { return !gtk_stack_get_transition_running(stack); }));
        // Events still queued after the transition are handled before anything is measured.
        welmora::testing::drainEvents();
    }

    void click(const std::string& label) {
        GtkWidget* button = shownButton(sheet(), label);
        ASSERT_TRUE(button) << label;
        // Emitting clicked skips the pointer. The button must still be mapped, because shownButton
        // is asked for shown buttons only.
        g_signal_emit_by_name(button, "clicked");
    }

    // The vault opened and the onboarding sheet went (the agent key's sheet may follow it).
    bool openedAndClosed() {
        return iterateUntil([&] {
            // The check is only that the onboarding sheet has gone, not that no sheet is shown,
            // since another sheet may replace it.
            return model->vault() && !model->isLoading() && sheets->shown() != SheetKind::onboarding;
        });
    }

    Choosers choosers;
    // choosers is declared first, so it is already constructed when this initialiser calls
    // services().
    std::unique_ptr<FrameServices> frameServices = std::make_unique<FrameServices>(choosers.services());
    std::unique_ptr<WindowSheets> sheets;
    GtkWindow* sheetWindow = nullptr;
};

TEST_F(OnboardingTest, ContinueBackAndReturnPageThroughTheSlidesWithOneAccentDot) {
    ASSERT_NO_FATAL_FAILURE(startFirstRun(home.path()));
    EXPECT_EQ(gtk_window_get_title(sheetWindow), std::string("Welcome to Welmora"));

    const std::vector<std::string> paging{"Skip", "Back", "Continue"};
    const std::vector<std::string> last{"Skip", "Open the Example Vault", "Create a New Vault…", "Open an Existing Vault…",
                                        "Back"};
    struct Page {
        const char* title;
        const char* bodyStart;
        std::vector<std::string> buttons;
    };
    // Five pages, one for each of the five dots that expectPage expects.
    const Page pages[] = {
        {"Welcome to Welmora 🌿", "A native Markdown vault reader & publisher.", {"Skip", "Continue"}},
        {"Read & edit", "Live-preview Markdown:", paging},
        // Brackets and "#" are plain characters.
        {"Connect ideas", "Link notes with [[wikilinks]], follow backlinks, explore the graph, and group with #tags", paging},
        {"AI enhance (optional)", "Bring your own key — Anthropic, OpenAI, Gemini, or a local model", paging},
        {"Publish", "Turn published notes into a fast static site", last},
    };
    auto expectPage = [&](int page, const std::string& after) {
        ASSERT_NO_FATAL_FAILURE(settle());
        SCOPED_TRACE("page " + std::to_string(page) + " after " + after);
        const auto texts = shownSlide(sheet());
        ASSERT_EQ(texts.size(), 2u);
        EXPECT_EQ(texts[0], pages[page].title);
        // rfind with position 0 is a starts-with check, so a body only has to begin with bodyStart
        // and may continue past it.
        EXPECT_EQ(texts[1].rfind(pages[page].bodyStart, 0), 0u) << texts[1];
        EXPECT_EQ(shownButtons(sheet()), pages[page].buttons);
        const Dots dots = drawnDots(sheet());
        // Exactly one strong dot, at the page's index; for example, page 2 expects {false, false,
        // true, false, false}.
        std::vector<bool> expected(5, false);
        expected[page] = true;
        EXPECT_EQ(dots.strong, expected);
        EXPECT_TRUE(dots.accentIsBlue);
    };
    ASSERT_NO_FATAL_FAILURE(expectPage(0, "opening"));
    GtkWidget* content = adw_window_get_content(ADW_WINDOW(sheetWindow));
    EXPECT_EQ(gtk_widget_get_width(content), 560);
    EXPECT_EQ(gtk_widget_get_height(content), 540);

    // Return is sent as a real key; Continue and Back are clicked.
    struct Step {
        const char* action;
        int page;
    };
    // Each step names the page expected after its action: Back from page 2 lands on 1, and Return
    // from page 3 lands on 4.
    const Step steps[] = {{"Return", 1}, {"Continue", 2}, {"Back", 1},     {"Return", 2},
                          {"Return", 3}, {"Continue", 4}, {"Back", 3},     {"Return", 4}};
    for (const Step& step : steps) {
        if (std::string(step.action) == "Return") {
            // xdotool sends the key through the X server, so it reaches the window that has focus.
            ASSERT_TRUE(welmora::testing::xdotool({"key", "Return"}));
        } else {
            ASSERT_NO_FATAL_FAILURE(click(step.action));
        }
        // Page changes are asynchronous, so the loop waits for the new title before expectPage
        // settles and inspects the page.
        ASSERT_TRUE(iterateUntil([&] {
            const auto texts = shownSlide(sheet());
            return !texts.empty() && texts[0] == pages[step.page].title;
        })) << step.action << " should show page " << step.page;
        ASSERT_NO_FATAL_FAILURE(expectPage(step.page, step.action));
    }

    // On the last page Return opens the example vault, made in the Documents folder.
    ASSERT_TRUE(welmora::testing::xdotool({"key", "Return"}));
    ASSERT_TRUE(openedAndClosed());
    // fs::equivalent compares the files themselves, so a symlinked or differently spelled home
    // still matches.
    EXPECT_TRUE(fs::equivalent(model->vault()->root(), home / "Documents" / "Welmora Example"));
    EXPECT_FALSE(model->showOnboarding());
    // The example vault opens without the chooser being asked.
    EXPECT_TRUE(choosers.asked.empty());
}

TEST_F(OnboardingTest, EachWayToAVaultOpensTheChosenFolderAndEndsOnboarding) {
    struct Case {
        const char* name;
        const char* button;
        std::vector<std::string> files;  // written into the chosen folder first
        const char* chosen;              // below the case's home; "/" for the root; null: cancelled
        bool opens;
        std::vector<std::string> notes;  // the opened vault's notes
        bool confirmationAsked = false;
    };
    // In the notes column, an empty folder gets Welcome.md and a folder with a top-level note gets
    // none. A folder with notes only in subfolders still gets Welcome.md. "Missing" names a folder
    // that is never created, and "/" expects one confirmation, which the default cancel answer
    // declines.
    const Case cases[] = {
        {"a new vault in an empty folder", "Create a New Vault…", {}, "Vault", true, {"Welcome.md"}},
        {"a new vault in a folder of notes", "Create a New Vault…", {"Ideas.md"}, "Vault", true, {"Ideas.md"}},
        {"a new vault where notes lie only in subfolders",
         "Create a New Vault…",
         {"Projects/Plan.md"},
         "Vault",
         true,
         {"Projects/Plan.md", "Welcome.md"}},
        {"an existing folder without notes", "Open an Existing Vault…", {"readme.txt"}, "Vault", true, {}},
        {"an existing folder of notes", "Open an Existing Vault…", {"Ideas.md"}, "Vault", true, {"Ideas.md"}},
        {"a cancelled new vault", "Create a New Vault…", {}, nullptr, false, {}},
        {"a cancelled existing vault", "Open an Existing Vault…", {}, nullptr, false, {}},
        {"a folder gone before it opens", "Create a New Vault…", {}, "Missing", false, {}},
        {"the root, declined", "Open an Existing Vault…", {}, "/", false, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh home, so files and preferences do not carry over between cases.
        TempDir caseHome;
        const fs::path folder = caseHome / "Vault";
        // The Vault folder exists in every case, so the cases that do not open can check that no
        // Welcome.md was written into it.
        fs::create_directories(folder);
        for (const auto& file : c.files) caseHome.write("Vault/" + file, "# " + file + "\n");
        // Reassigning clears the requests and confirmations recorded by the previous case, and the
        // callbacks, which capture this, see the new answer.
        choosers = Choosers{};
        // "/" is kept as the absolute root, and any other name is joined under the case's home.
        choosers.answer = c.chosen ? std::optional<fs::path>(std::string(c.chosen) == "/" ? fs::path("/")
                                                                                          : caseHome / c.chosen)
                                   : std::nullopt;
        ASSERT_NO_FATAL_FAILURE(startFirstRun(caseHome.path()));
        // Four clicks go from page 0 to page 4, where the vault buttons are.
        for (int i = 0; i < 4; ++i) ASSERT_NO_FATAL_FAILURE(click("Continue"));
        ASSERT_NO_FATAL_FAILURE(settle());

        ASSERT_NO_FATAL_FAILURE(click(c.button));
        // This is checked right after the click without running the main loop, so the sheet must
        // ask the chooser from within the click.
        ASSERT_EQ(choosers.asked.size(), 1u);
        const bool create = std::string(c.button) == "Create a New Vault…";
        EXPECT_EQ(choosers.asked[0].kind, create ? ChooserRequest::Kind::createFolder : ChooserRequest::Kind::openFolder);
        EXPECT_EQ(choosers.asked[0].acceptLabel, create ? "Create Vault" : "Open Vault");
        if (create) {
            EXPECT_EQ(choosers.asked[0].title, "Choose a folder for your new vault (its “Create Folder” button makes an empty one).");
        }
        EXPECT_EQ(choosers.confirmations.size(), c.confirmationAsked ? 1u : 0u);

        if (c.opens) {
            ASSERT_TRUE(openedAndClosed());
            EXPECT_TRUE(fs::equivalent(model->vault()->root(), folder));
            EXPECT_EQ(notesOf(*model), c.notes);
            EXPECT_FALSE(model->showOnboarding());
        } else {
            // Nothing opens and the sheet stays on its last page.
            welmora::testing::drainEvents();
            EXPECT_FALSE(model->vault());
            EXPECT_FALSE(model->isLoading());
            EXPECT_EQ(sheets->shown(), SheetKind::onboarding);
            // at(0) throws if no slide text is found, which fails the case.
            EXPECT_EQ(shownSlide(sheet()).at(0), "Publish");
            EXPECT_FALSE(fs::exists(folder / "Welcome.md"));
            EXPECT_FALSE(fs::exists(caseHome / "Missing"));
        }
        // Each case ends with a closed window and no model, so the next startFirstRun builds both
        // afresh.
        closeWindow();
    }
}

TEST_F(OnboardingTest, AFirstStartShowsTheSheetUntilSkipStoresThatItWasSeen) {
    makeFirstRunModel(home.path());
    ASSERT_TRUE(model->showOnboarding());
    // A second FrameServices over the same Choosers member, handed to the main window launched by
    // the application code.
    window = welmora::launchMainWindow(app, *model, {}, [] {}, choosers.services());
    WindowSheets& windowSheets = welmora::WindowFrame::of(window)->sheets();
    ASSERT_TRUE(waitForOnboarding(windowSheets));
    sheetWindow = windowSheets.sheetWindow();
    // The sheet is transient for the main window and modal.
    EXPECT_EQ(gtk_window_get_transient_for(sheetWindow), window);
    EXPECT_TRUE(gtk_window_get_modal(sheetWindow));

    // Skip from a middle page ends onboarding: the sheet closes and the preference is stored.
    ASSERT_NO_FATAL_FAILURE(click("Continue"));
    ASSERT_NO_FATAL_FAILURE(click("Continue"));
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(shownSlide(sheet()).at(0), "Connect ideas");
    ASSERT_NO_FATAL_FAILURE(click("Skip"));
    // This waits until the sheets report that no sheet is shown.
    ASSERT_TRUE(iterateUntil([&] { return !windowSheets.shown(); }));
    EXPECT_FALSE(model->showOnboarding());
    EXPECT_FALSE(model->vault());
    closeWindow();  // the model's preference writes are made before it goes
    EXPECT_EQ(welmora::Preferences(home / "preferences.json").boolean(kOnboardingKey), std::optional<bool>(true));

    // The next start shows no onboarding.
    TempDir scratch;
    // Everything except the preferences comes from a scratch folder, so only the stored preference
    // file decides what the next model shows.
    auto services = welmora::testing::windowTestServices(scratch.path());
    services.preferences = welmora::Preferences(home / "preferences.json");
    AppModel next(executor, std::move(services));
    EXPECT_FALSE(next.showOnboarding());
}

// The first-run slides are left as any window is: on each of their pages, the window's close
// button, Ctrl+W and Ctrl+Q (clicked and pressed as a user does) close the window and the slides
// with it. Onboarding is not finished by that: the next start shows the slides again.
TEST_F(OnboardingTest, TheCloseButtonCtrlWAndCtrlQCloseTheWindowOnEveryPage) {
    struct Case {
        const char* way;
        int page;
    };
    // The cases cover the first, a middle and the last page.
    const Case cases[] = {{"close button", 0}, {"ctrl+w", 0}, {"ctrl+q", 0},
                          {"close button", 2}, {"ctrl+w", 4}, {"ctrl+q", 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.way) + " on page " + std::to_string(c.page));
        TempDir caseHome;
        makeFirstRunModel(caseHome.path());
        window = welmora::launchMainWindow(app, *model, {}, [] {}, choosers.services());
        // The application actions are added as well, as at a real start, before Ctrl+Q is pressed.
        welmora::addApplicationActions(GTK_APPLICATION(app), *model);
        WindowSheets& windowSheets = welmora::WindowFrame::of(window)->sheets();
        ASSERT_TRUE(waitForOnboarding(windowSheets));
        sheetWindow = windowSheets.sheetWindow();
        for (int page = 0; page < c.page; ++page) ASSERT_NO_FATAL_FAILURE(click("Continue"));
        ASSERT_NO_FATAL_FAILURE(settle());
        // Keys from xdotool go to the active window, so the test waits until the sheet's window is
        // active.
        ASSERT_TRUE(iterateUntil([&] { return gtk_window_is_active(sheetWindow); }));

        if (std::string(c.way) == "close button") {
            // The close button of the window's header bar, beside the slides.
            GtkWidget* close = welmora::testing::firstBelow(GTK_WIDGET(window), [](GtkWidget* w) {
                // The header bar's close button carries the "close" CSS class; only a mapped one
                // can be clicked.
                return GTK_IS_BUTTON(w) && gtk_widget_has_css_class(w, "close") && gtk_widget_get_mapped(w);
            });
            ASSERT_TRUE(close);
            ASSERT_TRUE(welmora::testing::clickWidget(close));
        } else {
            ASSERT_TRUE(welmora::testing::xdotool({"key", c.way}));
        }
        // The test waits until the application holds no windows at all.
        ASSERT_TRUE(iterateUntil([&] { return gtk_application_get_windows(GTK_APPLICATION(app)) == nullptr; }, 10));
        // Every toplevel is also checked, including any that is not registered with the
        // application, so a stray sheet window would be caught.
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* w = toplevels; w; w = w->next)
            EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(w->data))) << "a window stays: " << G_OBJECT_TYPE_NAME(w->data);
        g_list_free(toplevels);
        // Both windows are already destroyed, so the pointers are cleared before closeWindow runs
        // again in TearDown.
        window = nullptr;
        sheetWindow = nullptr;
        // Closing the window does not count as finishing onboarding.
        EXPECT_TRUE(model->showOnboarding());
        // The model is released before the file is read, so its preference writes have been made
        // by then.
        model.reset();
        // This passes whether the key is absent or false; only a stored true would fail.
        EXPECT_NE(welmora::Preferences(caseHome / "preferences.json").boolean(kOnboardingKey), std::optional<bool>(true));
    }
}

}  // namespace
