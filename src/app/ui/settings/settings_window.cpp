/*
 * Builds the settings window and keeps at most one open per parent window. SettingsWindow fills an
 * Adwaita preferences window with a General page (appearance, server, agent key and AI groups) and
 * an About page built from the given services, and it reloads the AI group whenever General
 * becomes visible again. presentSettingsWindow first checks whether the parent is itself a
 * settings window, then whether the parent already has one recorded on it, and only otherwise
 * builds a new one and records it on the parent until it is destroyed.
 */
#include "app/ui/settings/settings_window.hpp"

#include "app/ui/settings/settings_pages.hpp"
#include "app/ui/view_binding.hpp"

#include <adwaita.h>

#include <memory>

namespace welmora {

namespace {

constexpr const char* kOpenSettingsKey = "welmora-settings-window";  // on the parent: its open settings window
// Marks each settings window itself, so that a request coming from inside it is answered with that
// same window and never opens a second one.
constexpr const char* kIsSettingsKey = "welmora-is-settings-window";

// One settings window: the General page (appearance, the agents' server and key, AI) and About.
// It lives as long as its window.
class SettingsWindow {
public:
    SettingsWindow(GtkWindow* parent, AppModel& model, const SettingsServices& services) {
        window_ = adw_preferences_window_new();
        g_object_set_data(G_OBJECT(window_), kIsSettingsKey, GINT_TO_POINTER(1));
        gtk_window_set_title(GTK_WINDOW(window_), "Settings");
        gtk_window_set_default_size(GTK_WINDOW(window_), 520, 720);
        adw_preferences_window_set_search_enabled(ADW_PREFERENCES_WINDOW(window_), FALSE);
        // Without a parent the window stands alone: it has no transient owner, is not destroyed
        // with anything, and joins no application.
        if (parent) {
            gtk_window_set_transient_for(GTK_WINDOW(window_), parent);
            gtk_window_set_destroy_with_parent(GTK_WINDOW(window_), TRUE);
            // The window takes the parent's application only when the parent has one.
            if (GtkApplication* app = gtk_window_get_application(parent)) gtk_window_set_application(GTK_WINDOW(window_), app);
        }

        general_ = adw_preferences_page_new();
        adw_preferences_page_set_title(ADW_PREFERENCES_PAGE(general_), "General");
        adw_preferences_page_set_icon_name(ADW_PREFERENCES_PAGE(general_), "emblem-system-symbolic");
        // Kept in ai_ so that pageShown can reload this group later.
        ai_ = &AISettingsGroup::build(model);
        // The groups appear on the page in this order.
        for (GtkWidget* group : {buildAppearanceGroup(model.appearance()), buildServerGroup(model.server()), buildAgentKeyGroup(model.server()), ai_->root()})
            adw_preferences_page_add(ADW_PREFERENCES_PAGE(general_), ADW_PREFERENCES_GROUP(group));
        adw_preferences_window_add(ADW_PREFERENCES_WINDOW(window_), ADW_PREFERENCES_PAGE(general_));
        adw_preferences_window_add(ADW_PREFERENCES_WINDOW(window_),
                                   ADW_PREFERENCES_PAGE(buildAboutPage(services.supportAddress, services.openURI)));

        // The AI section reloads each time General is shown again.
        signals_.connect<&SettingsWindow::pageShown>(window_, "notify::visible-page", this);
    }

    GtkWidget* root() const { return window_; }

private:
    // Switching to About does nothing; only coming back to General reloads the AI group.
    void pageShown(GObject* window, GParamSpec*) {
        if (adw_preferences_window_get_visible_page(ADW_PREFERENCES_WINDOW(window)) == ADW_PREFERENCES_PAGE(general_))
            ai_->reload();
    }

    ViewSignals signals_;
    GtkWidget* window_ = nullptr;
    GtkWidget* general_ = nullptr;
    AISettingsGroup* ai_ = nullptr;  // owned by its group, a child of this window
};

}  // namespace

GtkWindow* presentSettingsWindow(GtkWindow* parent, AppModel& model, const SettingsServices& services) {
    // Asked from the settings window itself (its accelerator): that window comes forward.
    if (parent && g_object_get_data(G_OBJECT(parent), kIsSettingsKey)) {
        gtk_window_present(parent);
        return parent;
    }
    if (parent) {
        // Set below when a window is built, and cleared by its destroy handler, so a pointer found
        // here belongs to a window that is still alive.
        if (auto* open = static_cast<GtkWindow*>(g_object_get_data(G_OBJECT(parent), kOpenSettingsKey))) {
            gtk_window_present(open);
            return open;
        }
    }
    // The view is handed to attachView, and only its root window is kept from here on.
    GtkWindow* window = GTK_WINDOW(attachView(std::make_unique<SettingsWindow>(parent, model, services))->root());
    if (parent) {
        g_object_set_data(G_OBJECT(parent), kOpenSettingsKey, window);
        // g_signal_connect_object ties the handler to the parent, so it is dropped if the parent
        // goes first; otherwise clearing the key makes the next call build a fresh window instead
        // of presenting a destroyed one.
        g_signal_connect_object(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer parent) {
                                    g_object_set_data(G_OBJECT(parent), kOpenSettingsKey, nullptr);
                                }),
                                parent, GConnectFlags(0));
    }
    gtk_window_present(window);
    return window;
}

// Uses default SettingsServices, meaning the application's support address and the default URI
// launcher.
void presentSettingsWindow(GtkWindow* parent, AppModel& model) { presentSettingsWindow(parent, model, SettingsServices{}); }

}  // namespace welmora
