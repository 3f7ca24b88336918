#pragma once
// Finding what a window shows: one walk over the widget tree and the lookups the window's tests
// build on it (widgets of a type or matching a test, shown labels, buttons by their text).
#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

namespace welmora::testing {

using WidgetTest = std::function<bool(GtkWidget*)>;

// Every widget below `root` (itself included) that satisfies `pick`, depth first. With
// `onlyVisible`, a hidden widget and everything below it are skipped.
inline std::vector<GtkWidget*> widgetsBelow(GtkWidget* root, const WidgetTest& pick, bool onlyVisible = false) {
    std::vector<GtkWidget*> out;
    std::function<void(GtkWidget*)> walk = [&](GtkWidget* w) {
        if (onlyVisible && !gtk_widget_get_visible(w)) return;
        if (pick(w)) out.push_back(w);
        for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c)) walk(c);
    };
    if (root) walk(root);
    return out;
}

// Every widget of `type` below `root` (itself included), depth first.
inline std::vector<GtkWidget*> widgetsBelow(GtkWidget* root, GType type) {
    return widgetsBelow(root, [type](GtkWidget* w) { return G_TYPE_CHECK_INSTANCE_TYPE(w, type); });
}

// Every widget below `root` (itself included), depth first.
inline std::vector<GtkWidget*> allWidgetsBelow(GtkWidget* root) {
    return widgetsBelow(root, [](GtkWidget*) { return true; });
}

// Like `widgetsBelow`, but only through widgets that are visible along with all their ancestors
// up to `root`.
inline std::vector<GtkWidget*> shownWidgets(GtkWidget* root, const WidgetTest& pick) {
    return widgetsBelow(root, pick, true);
}

// The first widget below `root` (itself included) that satisfies `pick`, or null.
inline GtkWidget* firstBelow(GtkWidget* root, const WidgetTest& pick) {
    auto found = widgetsBelow(root, pick);
    return found.empty() ? nullptr : found.front();
}

// The nearest ancestor of `w` (itself included) of `type`, or null.
inline GtkWidget* ancestor(GtkWidget* w, GType type) {
    while (w && !G_TYPE_CHECK_INSTANCE_TYPE(w, type)) w = gtk_widget_get_parent(w);
    return w;
}

inline std::string labelText(GtkWidget* label) { return gtk_label_get_text(GTK_LABEL(label)); }

// The button below `root` whose own label reads `text` (mapped ones only with `onlyMapped`),
// or null.
inline GtkWidget* buttonLabelled(GtkWidget* root, const std::string& text, bool onlyMapped = false) {
    for (GtkWidget* button : widgetsBelow(root, GTK_TYPE_BUTTON)) {
        if (onlyMapped && !gtk_widget_get_mapped(button)) continue;
        const char* label = gtk_button_get_label(GTK_BUTTON(button));
        if (label && text == label) return button;
    }
    return nullptr;
}

}  // namespace welmora::testing
