// How the main window lays itself out at the sizes a user meets: every inspector tab fits the
// inspector's width at the default window size, beside the note and folded over it, the publish
// tab's outcome shows at the default size and the smallest, and the smallest size the window
// asks of the window manager is the folded one at every width.
// WELMORA_SCREENSHOT_DIR keeps this run's pictures of the inspector's tabs to look at.
#include "app/model/app_model.hpp"
#include "app/ui/inspector/inspector_view.hpp"
#include "app/ui/main_window.hpp"
#include "app/ui/publish/publish_view.hpp"
#include "app/ui/window_frame.hpp"
#include "app/ui/window_size.hpp"
#include "main_loop.hpp"
#include "screenshot.hpp"
#include "web_harness.hpp"
#include "widget_tree.hpp"
#include "window_fixture.hpp"

#include <X11/Xutil.h>
#include <adwaita.h>
#include <gdk/x11/gdkx.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using welmora::WindowFrame;
using welmora::testing::iterateUntil;

class WindowLayoutTest : public welmora::testing::WindowTest {
protected:
    // The main window as the application makes it (its default size on this screen), on a note.
    WindowFrame& launch(const fs::path& note) {
        makeModel();
        window = welmora::launchMainWindow(app, *model, {note.string()}, [] {});
        EXPECT_TRUE(idle());
        EXPECT_TRUE(present(window));
        model->server().setShowKeySheet(false);
        return *WindowFrame::of(window);
    }

    // Lets the window lay out and draw a few frames.
    void settle() {
        int frames = 0;
        const guint tick = gtk_widget_add_tick_callback(
            GTK_WIDGET(window),
            +[](GtkWidget*, GdkFrameClock*, gpointer count) -> gboolean {
                ++*static_cast<int*>(count);
                return G_SOURCE_CONTINUE;
            },
            &frames, nullptr);
        iterateUntil([&] { return frames >= 4; }, 10);
        gtk_widget_remove_tick_callback(GTK_WIDGET(window), tick);
        welmora::testing::drainEvents();
    }

    void resize(int width, int height) {
        const std::string xid = std::to_string(gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(window))));
        ASSERT_TRUE(welmora::testing::xdotool({"windowsize", xid, std::to_string(width), std::to_string(height)}));
    }

    // The smallest width the window asks the window manager for (its normal hints), or -1.
    int minimumWidthHint() {
        GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
        Display* display = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
        XSizeHints hints{};
        long supplied = 0;
        if (!XGetWMNormalHints(display, gdk_x11_surface_get_xid(surface), &hints, &supplied)) return -1;
        return (hints.flags & PMinSize) ? hints.min_width : -1;
    }

    // The controls and texts of the inspector's shown tab that reach past its right or left
    // edge (named by their text or type), with how far.
    std::vector<std::string> cutWidgets(GtkWidget* column) {
        std::vector<std::string> cut;
        const int width = gtk_widget_get_width(column);
        for (GtkWidget* w : welmora::testing::allWidgetsBelow(column)) {
            if (!gtk_widget_get_mapped(w) || gtk_widget_get_width(w) <= 0) continue;
            graphene_rect_t bounds;
            if (!gtk_widget_compute_bounds(w, column, &bounds)) continue;
            const float left = bounds.origin.x, right = bounds.origin.x + bounds.size.width;
            if (left >= -0.5f && right <= width + 0.5f) continue;
            std::string name = G_OBJECT_TYPE_NAME(w);
            if (GTK_IS_LABEL(w)) name += " \"" + welmora::testing::labelText(w) + "\"";
            if (const char* tip = gtk_widget_get_tooltip_text(w)) name += " (" + std::string(tip) + ")";
            cut.push_back(name + " " + std::to_string(int(left)) + ".." + std::to_string(int(right)) + " of " +
                          std::to_string(width));
        }
        return cut;
    }

    // Shows each inspector tab in turn and collects what is cut on each; keeps a picture of each
    // tab as `prefix`-NAME.png where WELMORA_SCREENSHOT_DIR names a folder.
    std::vector<std::string> cutOnEveryTab(WindowFrame& frame, const std::string& prefix) {
        std::vector<GtkWidget*> tabs = welmora::testing::allWidgetsBelow(frame.inspectorColumn());
        std::erase_if(tabs, [](GtkWidget* w) { return !GTK_IS_TOGGLE_BUTTON(w) || !gtk_widget_get_tooltip_text(w); });
        EXPECT_EQ(tabs.size(), welmora::kInspectorTabs.size());
        std::vector<std::string> cut;
        for (GtkWidget* tab : tabs) {
            const std::string name = gtk_widget_get_tooltip_text(tab);
            gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(tab), TRUE);
            settle();
            for (const std::string& widget : cutWidgets(frame.inspectorColumn())) cut.push_back(name + ": " + widget);
            if (const char* keep = std::getenv("WELMORA_SCREENSHOT_DIR")) {
                fs::create_directories(keep);
                welmora::testing::saveScreenshot(frame.inspectorColumn(), fs::path(keep) / (prefix + "-" + name + ".png"));
            }
        }
        return cut;
    }
};

TEST_F(WindowLayoutTest, EveryInspectorTabFitsTheInspectorAtTheDefaultSizeFoldedOrNot) {
    vault.write("Plan.md", "# Plan\n\n#work\n\nSee [[Other]].\n");
    vault.write("Other.md", "# Other\n\n#work\n");
    WindowFrame& frame = launch(vault / "Plan.md");
    // The publish tab with a long result line, as a failed publish leaves it.
    model->publishing().setPublishStatus(welmora::PublishStatus::failure(
        "Publishing failed: the folder chosen holds the vault itself, and publishing never writes over it."));
    settle();
    ASSERT_FALSE(frame.folded());
    ASSERT_EQ(gtk_widget_get_width(frame.inspectorColumn()), 280);
    const auto besideTheNote = cutOnEveryTab(frame, "inspector");
    EXPECT_TRUE(besideTheNote.empty()) << ::testing::PrintToString(besideTheNote);

    // Folded, the inspector lies over the note at its own width.
    resize(683, 760);
    ASSERT_TRUE(iterateUntil([&] { return frame.folded(); }, 10));
    g_action_group_change_action_state(G_ACTION_GROUP(window), "toggle-inspector", g_variant_new_boolean(TRUE));
    ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_mapped(frame.inspectorColumn()); }, 10));
    settle();
    const auto folded = cutOnEveryTab(frame, "inspector-folded");
    EXPECT_TRUE(folded.empty()) << ::testing::PrintToString(folded);
}

// The publish tab's outcome line (the status banner, last in the tab) shows once a build has
// ended, also when the user had scrolled the tab back up: at the window's default size on a
// common laptop screen (1366 x 768), beside the note, and at its smallest, folded over it. A
// banner higher than the tab shows its top. WELMORA_SCREENSHOT_DIR keeps the pictures.
TEST_F(WindowLayoutTest, ThePublishTabShowsTheOutcomeAtTheUsualAndTheSmallestSize) {
    vault.write("Plan.md", "---\npublished: true\n---\n# Plan\n\n#work\n");
    WindowFrame& frame = launch(vault / "Plan.md");
    std::vector<GtkWidget*> toggles = welmora::testing::allWidgetsBelow(frame.inspectorColumn());
    std::erase_if(toggles, [](GtkWidget* w) {
        const char* tip = gtk_widget_get_tooltip_text(w);
        return !GTK_IS_TOGGLE_BUTTON(w) || !tip || std::string(tip) != "Publish";
    });
    ASSERT_EQ(toggles.size(), 1u);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(toggles.front()), TRUE);
    auto tab = [&]() -> welmora::PublishView* {
        for (GtkWidget* w : welmora::testing::allWidgetsBelow(frame.inspectorColumn())) {
            if (auto* view = welmora::PublishView::of(w); view && gtk_widget_get_mapped(w)) return view;
        }
        return nullptr;
    };
    auto vertical = [&] { return gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(tab()->root())); };
    // How much of the banner the tab shows, from 0 to 1, and whether its top is in view.
    struct InView {
        double part = 0;
        bool top = false;
    };
    auto inView = [&] {
        InView seen;
        graphene_rect_t bounds;
        GtkWidget* root = tab()->root();
        if (!gtk_widget_get_mapped(tab()->banner()) || !gtk_widget_compute_bounds(tab()->banner(), root, &bounds)) return seen;
        const double height = gtk_widget_get_height(root);
        const double shown = std::min<double>(bounds.origin.y + bounds.size.height, height) - std::max<double>(bounds.origin.y, 0);
        seen.part = bounds.size.height > 0 ? std::max(0.0, shown) / bounds.size.height : 0;
        seen.top = bounds.origin.y >= 0 && bounds.origin.y < height;
        return seen;
    };
    auto keep = [&](const std::string& name) {
        const char* folder = std::getenv("WELMORA_SCREENSHOT_DIR");
        if (!folder) return;
        fs::create_directories(folder);
        // A window between two frames may have nothing to give; a later frame has.
        for (int attempt = 0; attempt < 10; ++attempt) {
            if (welmora::testing::saveScreenshot(GTK_WIDGET(window), fs::path(folder) / (name + ".png"))) return;
            settle();
        }
    };
    // A build into a folder, from the top of the tab, and what shows once it has ended.
    auto publishFromTheTop = [&](const std::string& name) {
        ASSERT_TRUE(iterateUntil([&] { return tab() != nullptr; }, 10));
        settle();
        gtk_adjustment_set_value(vertical(), 0);
        settle();
        model->publishing().publishToFolder(home / "site");
        ASSERT_TRUE(iterateUntil([&] { return model->publishing().publishStatus().kind == welmora::PublishStatus::Kind::success; }));
        EXPECT_TRUE(iterateUntil([&] { return inView().part == 1; }, 10)) << name << ": " << inView().part;
        settle();
        EXPECT_EQ(inView().part, 1) << name << ": the outcome shows whole";
        EXPECT_GT(gtk_adjustment_get_value(vertical()), 0) << name << ": below the fold at this size, unless scrolled to";
        keep("publish-outcome-" + name);
    };

    const welmora::WindowSize usual = welmora::defaultWindowSize(std::nullopt, welmora::WindowSize{1366, 768});
    resize(usual.width, usual.height);
    ASSERT_TRUE(iterateUntil([&] { return std::abs(gtk_widget_get_height(GTK_WIDGET(window)) - usual.height) <= 20; }, 10));
    ASSERT_FALSE(frame.folded());
    publishFromTheTop("usual");

    resize(minimumWidthHint(), welmora::kMinimumWindowSize.height);
    ASSERT_TRUE(iterateUntil([&] { return frame.folded(); }, 10));
    g_action_group_change_action_state(G_ACTION_GROUP(window), "toggle-inspector", g_variant_new_boolean(TRUE));
    publishFromTheTop("smallest");

    // A failure whose message is longer than the tab is high: its first lines show.
    gtk_adjustment_set_value(vertical(), 0);
    settle();
    std::string message = "Publishing failed:";
    for (int i = 0; i < 60; ++i) message += " the folder could not be written";
    model->publishing().setPublishStatus(welmora::PublishStatus::failure(message));
    EXPECT_TRUE(iterateUntil([&] {
        const InView seen = inView();
        return seen.top && seen.part < 1;
    }, 10)) << inView().part;
    settle();
    EXPECT_TRUE(inView().top);
    keep("publish-outcome-long");
}

TEST_F(WindowLayoutTest, TheWindowAsksForItsFoldedMinimumAtEveryWidth) {
    vault.write("Plan.md", "# Plan\n");
    WindowFrame& frame = launch(vault / "Plan.md");
    resize(1280, 800);
    ASSERT_TRUE(iterateUntil([&] { return std::abs(gtk_widget_get_width(GTK_WIDGET(window)) - 1280) <= 20; }, 10));
    settle();
    ASSERT_FALSE(frame.folded());
    // Unfolded, the window asks for no more than folded: a window manager tiling it to half a
    // 1366-pixel screen (683) gives it that width, and it folds there.
    const int unfolded = minimumWidthHint();
    EXPECT_GT(unfolded, 0);
    EXPECT_LE(unfolded, 683) << "a window manager keeps the window at least this wide";
    resize(683, 760);
    ASSERT_TRUE(iterateUntil([&] { return frame.folded(); }, 10));
    settle();
    EXPECT_EQ(minimumWidthHint(), unfolded) << "the same minimum folded";
    EXPECT_GE(unfolded, welmora::kMinimumWindowSize.width);
}

}  // namespace
