// The application's actions (the settings, quitting), added from a `GActionEntry` table with one
// callback per action.
#include "app/ui/application_actions.hpp"

#include "app/ui/accelerators.hpp"
#include "app/ui/settings/settings_window.hpp"
#include "app/ui/window_frame.hpp"

#include <adwaita.h>

#include <utility>

namespace welmora {

namespace {

// What "app.preferences" shows the settings window of; owned by the application.
struct PreferencesTarget {
    GtkApplication* app;
    AppModel& model;
    SettingsServices services;
};

void preferences(GSimpleAction*, GVariant*, gpointer data) {
    auto* target = static_cast<PreferencesTarget*>(data);
    presentSettingsWindow(gtk_application_get_active_window(target->app), target->model, target->services);
}

// Closes every window, the main one last, each as its close button would: the main window saves
// unsaved text (or asks about it) before it goes, and the application ends with it.
void quit(GSimpleAction*, GVariant*, gpointer data) {
    auto* target = static_cast<PreferencesTarget*>(data);
    GList* windows = g_list_copy(gtk_application_get_windows(target->app));
    for (GList* w = windows; w; w = w->next) g_object_ref(w->data);
    GtkWindow* main = nullptr;
    for (GList* w = windows; w; w = w->next) {
        GtkWindow* window = GTK_WINDOW(w->data);
        if (WindowFrame::of(window)) {
            main = window;
        } else {
            gtk_window_close(window);
        }
    }
    if (main) gtk_window_close(main);
    g_list_free_full(windows, g_object_unref);
}

}  // namespace

void addApplicationActions(GtkApplication* app, AppModel& model, SettingsServices services) {
    auto* target = new PreferencesTarget{app, model, std::move(services)};
    g_object_set_data_full(G_OBJECT(app), "welmora-preferences-target", target,
                           [](gpointer data) { delete static_cast<PreferencesTarget*>(data); });
    static const GActionEntry entries[] = {
        {"preferences", preferences, nullptr, nullptr, nullptr, {}},
        {"quit", quit, nullptr, nullptr, nullptr, {}},
    };
    g_action_map_add_action_entries(G_ACTION_MAP(app), entries, G_N_ELEMENTS(entries), target);
    installAccelerators(app);
}

}  // namespace welmora
