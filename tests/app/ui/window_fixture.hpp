#pragma once
// The fixture of the window's tests: a registered application (not run: the tests iterate the
// loop themselves), a temporary home folder with the model's preferences and Documents folder, a
// vault folder, the GLib executor and the model. Fixtures of a view derive from it and add the
// windows they build.
#include "app/model/app_model.hpp"
#include "app/ui/glib_main_executor.hpp"
#include "kit/support/preferences.hpp"
#include "main_loop.hpp"
#include "support/temp_dir.hpp"
#include "test_application.hpp"
#include "web_harness.hpp"
#include "window_test_services.hpp"

#include <adwaita.h>
#include <gtest/gtest.h>

#include <memory>

namespace welmora::testing {

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        app = registeredApplication();
        ASSERT_NE(app, nullptr);
        preferences().setInteger("serverPort", 0);  // any free port: tests run side by side
    }

    // Windows first (they hold the model's subscriptions), then the model, then the application.
    void TearDown() override {
        destroyWindows(app);
        drainEvents();
        model.reset();
        if (app) g_object_unref(app);
        app = nullptr;
    }

    Preferences preferences() const { return Preferences(home / "preferences.json"); }

    // What a model of these tests takes from its surroundings (see windowTestServices).
    AppModel::Services services() const { return windowTestServices(home.path()); }

    AppModel& makeModel(AppModel::Services with) {
        model = std::make_unique<AppModel>(executor, std::move(with));
        return *model;
    }
    AppModel& makeModel() { return makeModel(services()); }

    // The model read its vault and no reload waits.
    bool idle() {
        return iterateUntil([&] { return model->vault() && !model->isLoading() && !model->reloadPending(); });
    }

    // A plain window of the application of `width` x `height` (GTK's default size when 0).
    GtkWindow* plainWindow(int width = 0, int height = 0) {
        window = GTK_WINDOW(adw_application_window_new(GTK_APPLICATION(app)));
        if (width > 0 && height > 0) gtk_window_set_default_size(window, width, height);
        return window;
    }

    // Presents `shown` (the window by default) and waits until it is on screen.
    bool present(GtkWindow* shown = nullptr) {
        GtkWindow* w = shown ? shown : window;
        gtk_window_present(w);
        return iterateUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(w)); });
    }

    TempDir home;
    TempDir vault;
    GLibMainExecutor executor;
    AdwApplication* app = nullptr;
    std::unique_ptr<AppModel> model;
    GtkWindow* window = nullptr;
};

}  // namespace welmora::testing
