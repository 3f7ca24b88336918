// The accelerator table's look-ups and its installation in the application and its windows.
#include "app/ui/accelerators.hpp"

#include <gtk/gtk.h>

#include <cstring>
#include <string>

namespace welmora {

const char* acceleratorOf(const char* action) {
    for (const auto& a : kAccelerators) {
        if (std::strcmp(a.action, action) == 0) return a.accelerator;
    }
    return nullptr;
}

std::string tooltipWithAccelerator(const std::string& help, const char* accelerator) {
    guint key = 0;
    GdkModifierType mods{};
    if (!accelerator || !gtk_accelerator_parse(accelerator, &key, &mods)) return help;
    char* label = gtk_accelerator_get_label(key, mods);
    std::string text = help + " (" + label + ")";
    g_free(label);
    return text;
}

void installAccelerators(GtkApplication* app) {
    for (const auto& a : kAccelerators) {
        const char* accels[] = {a.reach == ShortcutReach::window ? a.accelerator : nullptr, nullptr};
        gtk_application_set_accels_for_action(app, a.action, accels);
    }
}

void installFocusFirstShortcuts(GtkWidget* window) {
    // In the bubble phase: the event reaches the widget with the keyboard first. A web view takes
    // every key and hands it to its page, and gives back (puts on the display's queue again) one
    // the page did not handle, which then bubbles up to here.
    GtkEventController* controller = gtk_shortcut_controller_new();
    gtk_event_controller_set_propagation_phase(controller, GTK_PHASE_BUBBLE);
    for (const auto& a : kAccelerators) {
        if (a.reach != ShortcutReach::focusFirst) continue;
        gtk_shortcut_controller_add_shortcut(GTK_SHORTCUT_CONTROLLER(controller),
                                             gtk_shortcut_new(gtk_shortcut_trigger_parse_string(a.accelerator),
                                                              gtk_named_action_new(a.action)));
    }
    gtk_widget_add_controller(window, controller);
}

}  // namespace welmora
