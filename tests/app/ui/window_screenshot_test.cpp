// The main window as a user sees it, compared loosely with reference pictures in
// tests/app/ui/references: the empty state without a vault, the example vault's welcome note
// in the light and the dark theme, the settings window's two pages, and the first-run sheet's first
// and last pages. WELMORA_UPDATE_REFERENCES=1 writes new references after a
// deliberate change of the look; WELMORA_SCREENSHOT_DIR keeps this run's pictures to look at.
#include "app/model/app_model.hpp"
#include "app/ui/glib_main_executor.hpp"
#include "app/ui/detail_column.hpp"
#include "app/ui/main_window.hpp"
#include "app/ui/settings/settings_window.hpp"
#include "app/ui/window_frame.hpp"
#include "app/ui/window_sheets.hpp"
#include "app/ui/theme.hpp"
#include "kit/pages/resources.hpp"
#include "app/ui/web/reader_view.hpp"
#include "kit/pages/sample_vault.hpp"
#include "main_loop.hpp"
#include "screenshot.hpp"
#include "support/scoped_environment.hpp"
#include "support/temp_dir.hpp"
#include "web_harness.hpp"
#include "widget_tree.hpp"
#include "window_fixture.hpp"
#include "window_test_services.hpp"
#include "test_application.hpp"

#include <adwaita.h>
#include <gdk/x11/gdkx.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
using welmora::AppModel;
using welmora::testing::iterateUntil;
using welmora::testing::TempDir;

// How far a picture may stray from its reference, as a mean per channel of 0 to 255.
constexpr double kTolerance = 6.0;

class WindowScreenshotTest : public welmora::testing::WindowTest {
protected:

    // Takes the picture of `shown` (the main window when not given) once the loop has settled,
    // and compares it with the reference `name`.png (or writes the reference when asked to).
    void compare(const std::string& name, GtkWidget* shown = nullptr) {
        // Pages repaint on their own schedule: give them a moment, then take what is shown (a
        // window between two frames may have nothing to give; the next frame does).
        auto pause = [](guint ms) {
            bool waited = false;
            g_timeout_add(ms, +[](gpointer flag) -> gboolean { *static_cast<bool*>(flag) = true; return G_SOURCE_REMOVE; }, &waited);
            iterateUntil([&] { return waited; });
        };
        pause(1500);
        const fs::path shot = home / (name + ".png");
        bool saved = false;
        for (int attempt = 0; attempt < 10 && !saved; ++attempt) {
            saved = welmora::testing::saveScreenshot(shown ? shown : GTK_WIDGET(window), shot);
            if (!saved) pause(200);
        }
        ASSERT_TRUE(saved) << name;
        if (const char* keep = std::getenv("WELMORA_SCREENSHOT_DIR")) {
            fs::create_directories(keep);
            fs::copy_file(shot, fs::path(keep) / (name + ".png"), fs::copy_options::overwrite_existing);
        }
        const fs::path reference = fs::path(WELMORA_SOURCE_DIR) / "tests/app/ui/references" / (name + ".png");
        if (std::getenv("WELMORA_UPDATE_REFERENCES")) {
            fs::copy_file(shot, reference, fs::copy_options::overwrite_existing);
            return;
        }
        ASSERT_TRUE(fs::exists(reference)) << reference << " is missing (WELMORA_UPDATE_REFERENCES=1 writes it)";
        const auto difference = welmora::testing::meanDifference(shot, reference);
        ASSERT_TRUE(difference.has_value()) << name;
        EXPECT_LT(*difference, kTolerance) << name << " differs from its reference";
    }

};

TEST_F(WindowScreenshotTest, TheEmptyStateAndTheWelcomeNoteInLightAndDarkLookAsBefore) {
    // The window as the application makes it: the bundled styles, the colours following the theme.
    auto services = welmora::testing::windowTestServices(home.path());
    services.resources = welmora::ResourceBundle(welmora::Resources::bundleFolder());
    model = std::make_unique<AppModel>(executor, std::move(services));
    auto appearance = model->appearance().appearance();
    appearance.theme = welmora::Appearance::Theme::light;
    model->appearance().setAppearance(appearance);
    welmora::ThemeFollower theme(model->appearance());
    bool painted = false;
    window = welmora::makeMainWindow(app, *model, [&] { painted = true; });
    gtk_window_set_default_size(window, 1280, 800);
    gtk_window_present(window);
    ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_width(GTK_WIDGET(window)) > 0; }));
    compare("window-empty");

    const fs::path vault = home / "Welmora Example";
    welmora::SampleVault::create(vault);
    model->open(vault / "index.md");
    ASSERT_TRUE(iterateUntil([&] { return painted && model->selectedNote() && !model->isLoading(); }));
    model->server().setShowKeySheet(false);  // the first opening shows the new agent key
    model->editing().setReadingPreview(true);
    ASSERT_TRUE(iterateUntil([&] { return model->editing().isReadingPreview(); }));
    // The reader's web view is made when the reader first shows: its page is to be there.
    auto readerView = [&]() -> WebKitWebView* {
        for (GtkWidget* w = welmora::WindowFrame::of(window)->detail().readerWidget(); w; w = gtk_widget_get_first_child(w)) {
            if (WEBKIT_IS_WEB_VIEW(w)) return WEBKIT_WEB_VIEW(w);
        }
        return nullptr;
    };
    ASSERT_TRUE(iterateUntil([&] { return readerView() != nullptr; }));
    ASSERT_TRUE(welmora::testing::evaluatesTo(readerView(), "document.body.textContent.includes('Welcome to Welmora')", "true"));
    compare("window-light");

    appearance.theme = welmora::Appearance::Theme::dark;
    model->appearance().setAppearance(appearance);
    compare("window-dark");
}

// The folded window on a narrow screen, on the example vault's welcome note: the note alone in
// the light theme, and with the sidebar open over it in the dark theme.
TEST_F(WindowScreenshotTest, TheNarrowWindowInLightAndDarkLooksAsBefore) {
    auto services = welmora::testing::windowTestServices(home.path());
    services.resources = welmora::ResourceBundle(welmora::Resources::bundleFolder());
    model = std::make_unique<AppModel>(executor, std::move(services));
    auto appearance = model->appearance().appearance();
    appearance.theme = welmora::Appearance::Theme::light;
    model->appearance().setAppearance(appearance);
    welmora::ThemeFollower theme(model->appearance());
    bool painted = false;
    window = welmora::makeMainWindow(app, *model, [&] { painted = true; });
    gtk_window_set_default_size(window, 600, 760);
    gtk_window_present(window);
    welmora::WindowFrame& frame = *welmora::WindowFrame::of(window);
    ASSERT_TRUE(iterateUntil([&] { return frame.folded(); }));
    // Laid out wide first, the window is brought to 600 as a user would: through the X server.
    const std::string xid = std::to_string(gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(window))));
    ASSERT_TRUE(welmora::testing::xdotool({"windowsize", xid, "600", "760"}));
    ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_width(GTK_WIDGET(window)) <= 600; }));

    const fs::path vault = home / "Welmora Example";
    welmora::SampleVault::create(vault);
    model->open(vault / "index.md");
    ASSERT_TRUE(iterateUntil([&] { return painted && model->selectedNote() && !model->isLoading(); }));
    model->server().setShowKeySheet(false);  // the first opening shows the new agent key
    model->editing().setReadingPreview(true);
    auto readerView = [&]() -> WebKitWebView* {
        for (GtkWidget* w = frame.detail().readerWidget(); w; w = gtk_widget_get_first_child(w)) {
            if (WEBKIT_IS_WEB_VIEW(w)) return WEBKIT_WEB_VIEW(w);
        }
        return nullptr;
    };
    ASSERT_TRUE(iterateUntil([&] { return readerView() != nullptr; }));
    ASSERT_TRUE(welmora::testing::evaluatesTo(readerView(), "document.body.textContent.includes('Welcome to Welmora')", "true"));
    EXPECT_LE(gtk_widget_get_width(GTK_WIDGET(window)), 600);
    compare("window-narrow-light");

    appearance.theme = welmora::Appearance::Theme::dark;
    model->appearance().setAppearance(appearance);
    g_action_group_change_action_state(G_ACTION_GROUP(window), "toggle-sidebar", g_variant_new_boolean(TRUE));
    ASSERT_TRUE(adw_flap_get_reveal_flap(ADW_FLAP(frame.sidebarFlap())));
    compare("window-narrow-sidebar-dark");
}

// The settings window in the light theme: General (appearance, the agents' server and key, the AI
// section with nothing configured) and About (without a support address).
TEST_F(WindowScreenshotTest, TheSettingsPagesLookAsBefore) {
    welmora::testing::ScopedEnvironment clean({{"WELMORA_LLM_PROVIDER", std::nullopt},
                                               {"WELMORA_ENHANCE_MODEL", std::nullopt},
                                               {"WELMORA_LLM_BASE_URL", std::nullopt},
                                               {"ANTHROPIC_API_KEY", std::nullopt},
                                               {"OPENAI_API_KEY", std::nullopt},
                                               {"GEMINI_API_KEY", std::nullopt},
                                               {"GOOGLE_API_KEY", std::nullopt}});
    makeModel();
    auto appearance = model->appearance().appearance();
    appearance.theme = welmora::Appearance::Theme::light;
    model->appearance().setAppearance(appearance);
    welmora::ThemeFollower theme(model->appearance());
    window = plainWindow(900, 700);
    ASSERT_TRUE(present(window));
    welmora::SettingsServices services;
    services.supportAddress = "";
    GtkWidget* settings = GTK_WIDGET(welmora::presentSettingsWindow(window, *model, services));
    ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_width(settings) > 0; }));
    compare("settings-general", settings);

    for (GtkWidget* w : welmora::testing::allWidgetsBelow(settings)) {
        if (ADW_IS_PREFERENCES_PAGE(w) && std::string(adw_preferences_page_get_title(ADW_PREFERENCES_PAGE(w))) == "About")
            adw_preferences_window_set_visible_page(ADW_PREFERENCES_WINDOW(settings), ADW_PREFERENCES_PAGE(w));
    }
    compare("settings-about", settings);
    gtk_window_destroy(GTK_WINDOW(settings));
}

// The first-run sheet in the light theme, on its first page and on its last (the three ways to
// get a vault).
TEST_F(WindowScreenshotTest, TheOnboardingSheetLooksAsBefore) {
    auto services = this->services();
    services.preferences.remove("welmora.hasSeenOnboarding");
    makeModel(std::move(services));
    auto appearance = model->appearance().appearance();
    appearance.theme = welmora::Appearance::Theme::light;
    model->appearance().setAppearance(appearance);
    welmora::ThemeFollower theme(model->appearance());
    window = plainWindow(900, 700);
    const welmora::FrameServices frameServices;
    auto sheets = std::make_unique<welmora::WindowSheets>(window, *model, frameServices, welmora::defaultSheetBuilders());
    ASSERT_TRUE(present(window));
    ASSERT_TRUE(iterateUntil([&] {
        return sheets->shown() == welmora::SheetKind::onboarding && sheets->sheetWindow() &&
               gtk_widget_get_mapped(GTK_WIDGET(sheets->sheetWindow()));
    }));
    GtkWidget* sheet = GTK_WIDGET(sheets->sheetWindow());
    compare("onboarding-first", sheet);

    for (int page = 0; page < 4; ++page) {
        GtkWidget* next = welmora::testing::buttonLabelled(sheet, "Continue", true);
        ASSERT_NE(next, nullptr) << "page " << page;
        g_signal_emit_by_name(next, "clicked");
    }
    compare("onboarding-last", sheet);
    sheets.reset();
}

}  // namespace
