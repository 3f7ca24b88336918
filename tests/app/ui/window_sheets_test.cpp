// The main window's sheets over a model of real folders: which sheet shows when several are
// wanted, closing by Escape or by the sheet itself clears the model's request, the model's
// clearing closes the sheet, a naming request of another identity is a new sheet, and Return
// reaches the sheet's default widget.
#include "app/model/app_model.hpp"
#include "app/ui/glib_main_executor.hpp"
#include "app/ui/window_sheets.hpp"
#include "main_loop.hpp"
#include "support/temp_dir.hpp"
#include "web_harness.hpp"
#include "window_fixture.hpp"
#include "window_test_services.hpp"
#include "test_application.hpp"

#include <adwaita.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
using welmora::AppModel;
using welmora::SheetKind;
using welmora::WindowSheets;
using welmora::testing::iterateUntil;
using welmora::testing::TempDir;

class WindowSheetsTest : public welmora::testing::WindowTest {
protected:
    void TearDown() override {
        sheets.reset();
        WindowTest::TearDown();
    }

    // A model (with onboarding still to do when `firstRun`) and a window whose sheets come from
    // builders that record what they made: an entry that activates the default "OK" button.
    void start(bool firstRun = false) {
        auto with = services();
        if (firstRun) with.preferences.setBoolean("welmora.hasSeenOnboarding", false);
        makeModel(std::move(with));
        plainWindow();
        welmora::SheetBuilders builders;
        const char* names[] = {"key", "name", "quick", "graph", "onboarding"};
        for (std::size_t i = 0; i < builders.size(); ++i) {
            builders[i] = [this, name = std::string(names[i])](const welmora::SheetContext& context) {
                built.push_back(name);
                close = context.close;
                welmora::SheetContent content;
                content.title = name;
                GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
                GtkWidget* entry = gtk_entry_new();
                gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
                GtkWidget* ok = gtk_button_new_with_label("OK");
                g_signal_connect(ok, "clicked", G_CALLBACK(+[](GtkButton*, gpointer count) { ++*static_cast<int*>(count); }),
                                 &okClicks);
                gtk_box_append(GTK_BOX(box), entry);
                gtk_box_append(GTK_BOX(box), ok);
                content.content = box;
                content.defaultWidget = ok;
                content.focus = entry;
                content.width = 360;
                content.height = 200;
                return content;
            };
        }
        sheets = std::make_unique<WindowSheets>(window, *model, services_, builders);
    }

    void show() { ASSERT_TRUE(present()); }

    // The sheet shown once the loop has settled.
    std::string shownSheet() {
        iterateUntil([&] { return !sheets->sheetWindow() || gtk_widget_get_mapped(GTK_WIDGET(sheets->sheetWindow())); });
        welmora::testing::drainEvents();
        if (!sheets->shown()) return "";
        return gtk_window_get_title(sheets->sheetWindow());
    }

    bool waitForSheet(const std::string& name) {
        return iterateUntil([&] {
            return sheets->shown() && sheets->sheetWindow() && gtk_widget_get_mapped(GTK_WIDGET(sheets->sheetWindow())) &&
                   gtk_window_get_title(sheets->sheetWindow()) == name;
        });
    }

    welmora::FrameServices services_;
    std::unique_ptr<WindowSheets> sheets;
    std::vector<std::string> built;
    std::function<void()> close;
    int okClicks = 0;
};

TEST_F(WindowSheetsTest, SheetsWantedTogetherFollowOneAnotherAndEachCloseClearsItsRequest) {
    start(/*firstRun=*/true);
    model->setShowQuickOpen(true);
    model->setShowGraphSheet(true);
    model->server().rotateAPIKey();  // asks for the key sheet
    ASSERT_TRUE(model->server().showKeySheet());
    ASSERT_TRUE(model->showOnboarding());
    EXPECT_FALSE(sheets->shown()) << "no sheet before the window is on screen";
    show();

    // The key sheet first; it is modal over the main window.
    ASSERT_TRUE(waitForSheet("key"));
    EXPECT_TRUE(gtk_window_get_modal(sheets->sheetWindow()));
    EXPECT_EQ(gtk_window_get_transient_for(sheets->sheetWindow()), window);

    // The sheet's own close clears its request; the next wanted sheet follows.
    close();
    EXPECT_FALSE(model->server().showKeySheet());
    ASSERT_TRUE(waitForSheet("quick"));

    // Escape closes it as well.
    ASSERT_TRUE(welmora::testing::xdotool({"key", "Escape"}));
    ASSERT_TRUE(waitForSheet("graph"));
    EXPECT_FALSE(model->showQuickOpen());

    // The window manager's close.
    gtk_window_close(sheets->sheetWindow());
    ASSERT_TRUE(waitForSheet("onboarding"));
    EXPECT_FALSE(model->showGraphSheet());

    // Dismissing onboarding hides it for now without marking it done.
    ASSERT_TRUE(welmora::testing::xdotool({"key", "Escape"}));
    ASSERT_TRUE(iterateUntil([&] { return !sheets->shown(); }));
    EXPECT_FALSE(model->showOnboarding());
    EXPECT_NE(welmora::Preferences(home / "preferences.json").boolean("welmora.hasSeenOnboarding"), std::optional<bool>(true));
    EXPECT_EQ(built, (std::vector<std::string>{"key", "quick", "graph", "onboarding"}));

    // A stale close from a sheet that is gone does nothing to a later one.
    auto stale = close;
    model->setShowQuickOpen(true);
    ASSERT_TRUE(waitForSheet("quick"));
    close = nullptr;
    stale();
    welmora::testing::drainEvents();
    EXPECT_TRUE(model->showQuickOpen());
    EXPECT_EQ(shownSheet(), "quick");
}

TEST_F(WindowSheetsTest, TheModelClosesSheetsAndANewNamingRequestIsANewSheet) {
    start();
    show();

    model->notes().setNoteNameRequest(welmora::NoteNameRequest::create(""));
    ASSERT_TRUE(waitForSheet("name"));
    // The same request again keeps the sheet; another request replaces it.
    model->notes().setNoteNameRequest(welmora::NoteNameRequest::create(""));
    welmora::testing::drainEvents();
    EXPECT_EQ(built.size(), 1u);
    model->notes().setNoteNameRequest(welmora::NoteNameRequest::create("Projects"));
    ASSERT_TRUE(iterateUntil([&] { return built.size() == 2; }));
    EXPECT_EQ(shownSheet(), "name");

    // The model clearing the request closes the sheet, and the request stays cleared.
    model->notes().setNoteNameRequest(std::nullopt);
    ASSERT_TRUE(iterateUntil([&] { return !sheets->shown(); }));
    EXPECT_FALSE(model->notes().noteNameRequest());

    // Return in the sheet's entry reaches its default widget.
    model->setShowQuickOpen(true);
    ASSERT_TRUE(waitForSheet("quick"));
    ASSERT_TRUE(welmora::testing::xdotool({"type", "plan"}));
    ASSERT_TRUE(welmora::testing::xdotool({"key", "Return"}));
    ASSERT_TRUE(iterateUntil([&] { return okClicks == 1; }));
}

}  // namespace
