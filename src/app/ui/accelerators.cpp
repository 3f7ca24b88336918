// The accelerator table's look-ups and its installation in the application.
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
        const char* accels[] = {a.accelerator, nullptr};
        gtk_application_set_accels_for_action(app, a.action, accels);
    }
}

}  // namespace welmora
