#include "app/ui/ui_resources.hpp"

#include <string>

extern "C" void welmora_ui_register_resource(void);

namespace welmora {

namespace {

constexpr const char* kPrefix = "/org/welmora/Welmora/ui/";

void registerLayouts() {
    // By hand: the generated constructor would sit in an object of a static library that nothing
    // refers to, and so would not be linked in.
    static const bool registered = [] {
        welmora_ui_register_resource();
        return true;
    }();
    (void)registered;
}

}  // namespace

Layout::Layout(const char* name) : builder_(gtk_builder_new()) {
    registerLayouts();
    const std::string path = std::string(kPrefix) + name;
    GError* error = nullptr;
    if (!gtk_builder_add_from_resource(builder_, path.c_str(), &error)) {
        g_error("The layout %s does not build: %s", path.c_str(), error ? error->message : "unknown error");
    }
}

Layout::~Layout() { g_object_unref(builder_); }

GtkWidget* Layout::widget(const char* id) const {
    GObject* object = gtk_builder_get_object(builder_, id);
    if (!object || !GTK_IS_WIDGET(object)) g_error("The layout has no widget \"%s\"", id);
    return GTK_WIDGET(object);
}

GMenu* Layout::menu(const char* id) const {
    GObject* object = gtk_builder_get_object(builder_, id);
    if (!object || !G_IS_MENU(object)) g_error("The layout has no menu \"%s\"", id);
    return G_MENU(object);
}

GtkWidget* Layout::takeRoot(const char* id) const {
    GtkWidget* root = widget(id);
    // The builder's reference goes with the builder: this one replaces it, floating.
    g_object_ref(root);
    g_object_force_floating(G_OBJECT(root));
    return root;
}

}  // namespace welmora
