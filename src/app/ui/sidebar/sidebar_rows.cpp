#include "app/ui/sidebar/sidebar_rows.hpp"

#include <gtk/gtk.h>
#include <pango/pango.h>

#include <utility>

namespace welmora {

namespace {

using Callback = std::function<void()>;

// The name a row's content gives the list row around it.
constexpr const char* kRowNameKey = "welmora-row-name";
constexpr const char* kRowPassedOverKey = "welmora-row-passed-over";
// On a list item: the element its row was made for.
constexpr const char* kRowMadeForKey = "welmora-row-made-for";
// On a tree row's widget (treeRow): it is one, and may show another folder or note.
constexpr const char* kTreeRowKey = "welmora-tree-row";

void deleteCallback(gpointer data, GClosure*) { delete static_cast<Callback*>(data); }

GtkWidget* sidebarLabel(const std::string& text) {
    GtkWidget* label = gtk_label_new(nullptr);
    gtk_label_set_text(GTK_LABEL(label), text.c_str());
    gtk_label_set_use_markup(GTK_LABEL(label), FALSE);
    gtk_label_set_use_underline(GTK_LABEL(label), FALSE);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
    return label;
}

void setWeight(GtkWidget* label, PangoWeight weight) {
    PangoAttrList* attributes = pango_attr_list_new();
    pango_attr_list_insert(attributes, pango_attr_weight_new(weight));
    gtk_label_set_attributes(GTK_LABEL(label), attributes);
    pango_attr_list_unref(attributes);
}

// A label inside a row button: buttons set their text in bold, list rows do not.
GtkWidget* rowLabel(const std::string& text) {
    GtkWidget* label = sidebarLabel(text);
    setWeight(label, PANGO_WEIGHT_NORMAL);
    return label;
}

// A button with content of its own has no name a screen reader can read: it is named after what
// it opens.
GtkWidget* flatRowButton(GtkWidget* content, const std::string& name) {
    GtkWidget* button = gtk_button_new();
    gtk_button_set_child(GTK_BUTTON(button), content);
    gtk_widget_add_css_class(button, "flat");
    gtk_widget_add_css_class(button, "welmora-sidebar-row");
    gtk_widget_set_hexpand(button, TRUE);
    gtk_accessible_update_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_LABEL, name.c_str(), -1);
    return button;
}

GtkWidget* flatRowButton(GtkWidget* content, const std::string& name, std::function<void()> open) {
    GtkWidget* button = flatRowButton(content, name);
    onClicked(button, std::move(open));
    return button;
}

// An ellipsized name shows whole in its tooltip, and only while it is cut short.
void tooltipWhenEllipsized(GtkWidget* label) {
    gtk_widget_set_has_tooltip(label, TRUE);
    g_signal_connect(label, "query-tooltip",
                     G_CALLBACK(+[](GtkWidget* label, int, int, gboolean, GtkTooltip* tooltip, gpointer) -> gboolean {
                         PangoLayout* layout = gtk_label_get_layout(GTK_LABEL(label));
                         if (!pango_layout_is_ellipsized(layout)) return FALSE;
                         gtk_tooltip_set_text(tooltip, gtk_label_get_text(GTK_LABEL(label)));
                         return TRUE;
                     }),
                     nullptr);
}

}  // namespace

void onClicked(GtkWidget* button, std::function<void()> fn) {
    g_signal_connect_data(button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) { (*static_cast<Callback*>(data))(); }),
                          new Callback(std::move(fn)), deleteCallback, GConnectFlags(0));
}

namespace {

constexpr const char* kRowItemKey = "welmora-row-item";

// The row (a widget given a menu by attachRowMenu) at or around the focused widget: the focus
// itself or one of its ancestors below `root`, or, for a list's row container, its first child
// that is one.
GtkWidget* rowWithMenu(GtkWidget* focus, GtkWidget* root) {
    for (GtkWidget* w = focus; w && w != root; w = gtk_widget_get_parent(w)) {
        if (g_object_get_data(G_OBJECT(w), kRowItemKey)) return w;
    }
    for (GtkWidget* w = focus ? gtk_widget_get_first_child(focus) : nullptr; w; w = gtk_widget_get_first_child(w)) {
        if (g_object_get_data(G_OBJECT(w), kRowItemKey)) return w;
    }
    return nullptr;
}

void openMenuOf(GtkWidget* row, double x, double y, const RowMenuOpener* opener) {
    auto* item = WELMORA_SIDEBAR_ITEM(g_object_get_data(G_OBJECT(row), kRowItemKey));
    (*opener)(row, x, y, sidebarEntry(item));
}

}  // namespace

WelmoraSidebarItem* rowItemOf(GtkWidget* row) {
    return static_cast<WelmoraSidebarItem*>(g_object_get_data(G_OBJECT(row), kRowItemKey));
}

void setRowMenuItem(GtkWidget* row, WelmoraSidebarItem* item) {
    g_object_set_data_full(G_OBJECT(row), kRowItemKey, g_object_ref(item), g_object_unref);
}

void attachRowMenu(GtkWidget* row, WelmoraSidebarItem* item, const RowMenuOpener* opener) {
    setRowMenuItem(row, item);
    GtkGesture* click = gtk_gesture_click_new();
    gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(click), GDK_BUTTON_SECONDARY);
    g_signal_connect(click, "pressed", G_CALLBACK(+[](GtkGestureClick* gesture, int, double x, double y, gpointer data) {
                         GtkWidget* row = gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(gesture));
                         gtk_gesture_set_state(GTK_GESTURE(gesture), GTK_EVENT_SEQUENCE_CLAIMED);
                         openMenuOf(row, x, y, static_cast<const RowMenuOpener*>(data));
                     }),
                     const_cast<RowMenuOpener*>(opener));
    gtk_widget_add_controller(row, GTK_EVENT_CONTROLLER(click));
    // A touch screen has no right button: holding a finger on the row does the same.
    GtkGesture* hold = gtk_gesture_long_press_new();
    gtk_gesture_single_set_touch_only(GTK_GESTURE_SINGLE(hold), TRUE);
    g_signal_connect(hold, "pressed", G_CALLBACK(+[](GtkGestureLongPress* gesture, double x, double y, gpointer data) {
                         GtkWidget* row = gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(gesture));
                         gtk_gesture_set_state(GTK_GESTURE(gesture), GTK_EVENT_SEQUENCE_CLAIMED);
                         openMenuOf(row, x, y, static_cast<const RowMenuOpener*>(data));
                     }),
                     const_cast<RowMenuOpener*>(opener));
    gtk_widget_add_controller(row, GTK_EVENT_CONTROLLER(hold));
}

void attachRowMenuKeys(GtkWidget* root, const RowMenuOpener* opener) {
    GtkEventController* keys = gtk_shortcut_controller_new();
    GtkShortcutAction* action = gtk_callback_action_new(
        +[](GtkWidget* root, GVariant*, gpointer data) -> gboolean {
            GtkRoot* window = gtk_widget_get_root(root);
            GtkWidget* focus = window ? gtk_root_get_focus(window) : nullptr;
            if (!focus || !gtk_widget_is_ancestor(focus, root)) return FALSE;
            GtkWidget* row = rowWithMenu(focus, root);
            if (!row) return FALSE;
            openMenuOf(row, gtk_widget_get_width(row) / 2.0, gtk_widget_get_height(row) / 2.0,
                       static_cast<const RowMenuOpener*>(data));
            return TRUE;
        },
        const_cast<RowMenuOpener*>(opener), nullptr);
    GtkShortcutTrigger* trigger =
        gtk_alternative_trigger_new(gtk_keyval_trigger_new(GDK_KEY_Menu, GdkModifierType(0)),
                                    gtk_keyval_trigger_new(GDK_KEY_F10, GDK_SHIFT_MASK));
    gtk_shortcut_controller_add_shortcut(GTK_SHORTCUT_CONTROLLER(keys), gtk_shortcut_new(trigger, action));
    gtk_widget_add_controller(root, keys);
}

GtkWidget* headerRow(const std::string& title) {
    GtkWidget* label = sidebarLabel(title);
    // A section's title is no stop for the keyboard (see rowFactory).
    g_object_set_data(G_OBJECT(label), kRowPassedOverKey, GINT_TO_POINTER(1));
    gtk_widget_add_css_class(label, "heading");
    gtk_widget_add_css_class(label, "dim-label");
    gtk_widget_set_margin_start(label, 6);
    gtk_widget_set_margin_top(label, 8);
    gtk_widget_set_margin_bottom(label, 2);
    return label;
}

GtkWidget* noteLinkRow(const SidebarEntry& entry, std::function<void()> open) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_box_append(GTK_BOX(box), gtk_image_new_from_icon_name(entry.icon.c_str()));
    GtkWidget* name = rowLabel(entry.title);
    tooltipWhenEllipsized(name);
    gtk_box_append(GTK_BOX(box), name);
    return flatRowButton(box, entry.title, std::move(open));
}

GtkWidget* treeRow(GtkTreeListRow* row, const SidebarEntry& entry) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_box_append(GTK_BOX(box), gtk_image_new());
    GtkWidget* name = sidebarLabel(entry.title);
    tooltipWhenEllipsized(name);
    gtk_box_append(GTK_BOX(box), name);
    GtkWidget* expander = gtk_tree_expander_new();
    gtk_tree_expander_set_child(GTK_TREE_EXPANDER(expander), box);
    gtk_widget_set_margin_top(expander, 3);
    gtk_widget_set_margin_bottom(expander, 3);
    g_object_set_data(G_OBJECT(expander), kTreeRowKey, GINT_TO_POINTER(1));
    showInTreeRow(expander, row, entry);
    return expander;
}

bool showInTreeRow(GtkWidget* shown, GtkTreeListRow* row, const SidebarEntry& entry) {
    if (!shown || !g_object_get_data(G_OBJECT(shown), kTreeRowKey)) return false;
    GtkWidget* box = gtk_tree_expander_get_child(GTK_TREE_EXPANDER(shown));
    GtkWidget* icon = gtk_widget_get_first_child(box);
    GtkWidget* name = gtk_widget_get_next_sibling(icon);
    const bool folder = entry.kind == SidebarItemKind::folder;
    gtk_image_set_from_icon_name(GTK_IMAGE(icon), folder ? "folder-symbolic" : "text-x-generic-symbolic");
    gtk_label_set_text(GTK_LABEL(name), entry.title.c_str());
    gtk_tree_expander_set_list_row(GTK_TREE_EXPANDER(shown), row);
    // The expander takes the keyboard (its keys open and close folders) and is read by the
    // note's or folder's name; the list's row around it is named the same (see rowFactory).
    gtk_accessible_update_property(GTK_ACCESSIBLE(shown), GTK_ACCESSIBLE_PROPERTY_LABEL, entry.title.c_str(), -1);
    g_object_set_data_full(G_OBJECT(shown), kRowNameKey, g_strdup(entry.title.c_str()), g_free);
    return true;
}

GtkWidget* hitRow(const SidebarEntry& entry, std::function<void(bool byKeyboard)> open) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    GtkWidget* title = sidebarLabel(entry.title);
    setWeight(title, PANGO_WEIGHT_MEDIUM);
    gtk_box_append(GTK_BOX(box), title);
    if (!entry.detail.empty()) {
        GtkWidget* snippet = rowLabel(entry.detail);
        gtk_label_set_wrap(GTK_LABEL(snippet), TRUE);
        gtk_label_set_wrap_mode(GTK_LABEL(snippet), PANGO_WRAP_WORD_CHAR);
        gtk_label_set_lines(GTK_LABEL(snippet), 2);
        gtk_label_set_width_chars(GTK_LABEL(snippet), 1);
        gtk_label_set_max_width_chars(GTK_LABEL(snippet), 1);
        gtk_widget_set_hexpand(snippet, TRUE);
        gtk_widget_add_css_class(snippet, "caption");
        gtk_widget_add_css_class(snippet, "dim-label");
        gtk_box_append(GTK_BOX(box), snippet);
    }
    GtkWidget* button = flatRowButton(box, entry.title);
    // Return or Space on the row activates it before it is clicked; a pointer only clicks.
    g_signal_connect(button, "activate", G_CALLBACK(+[](GtkButton* b, gpointer) {
                         g_object_set_data(G_OBJECT(b), "welmora-by-keyboard", GINT_TO_POINTER(1));
                     }),
                     nullptr);
    onClicked(button, [button, open = std::move(open)] {
        const bool byKeyboard = g_object_get_data(G_OBJECT(button), "welmora-by-keyboard") != nullptr;
        g_object_set_data(G_OBJECT(button), "welmora-by-keyboard", nullptr);
        open(byKeyboard);
    });
    return button;
}

GtkWidget* tagRow(const SidebarEntry& entry, std::function<void()> open) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    GtkWidget* name = rowLabel(entry.title);
    gtk_widget_set_hexpand(name, TRUE);
    gtk_box_append(GTK_BOX(box), name);
    GtkWidget* count = rowLabel(entry.detail);
    gtk_widget_add_css_class(count, "dim-label");
    gtk_widget_add_css_class(count, "numeric");
    gtk_box_append(GTK_BOX(box), count);
    return flatRowButton(box, entry.title + ", " + entry.detail, std::move(open));
}

GtkWidget* placeholderLabel(const char* text) {
    GtkWidget* label = gtk_label_new(text);
    gtk_widget_add_css_class(label, "dim-label");
    gtk_widget_set_halign(label, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(label, GTK_ALIGN_CENTER);
    gtk_widget_set_vexpand(label, TRUE);
    gtk_widget_set_can_target(label, FALSE);
    return label;
}

void showRow(GtkListItem* listItem, gpointer element, GtkWidget* child) {
    gtk_list_item_set_child(listItem, child);
    // The element the row was made for, held while the row shows it (so that no other element
    // takes its address meanwhile).
    if (child && element)
        g_object_set_data_full(G_OBJECT(listItem), kRowMadeForKey, g_object_ref(element), g_object_unref);
    else
        g_object_set_data(G_OBJECT(listItem), kRowMadeForKey, nullptr);
    // A row that takes the keyboard itself is read by the name its content gives it.
    const char* name = child ? static_cast<const char*>(g_object_get_data(G_OBJECT(child), kRowNameKey)) : nullptr;
    GtkWidget* row = child ? gtk_widget_get_parent(child) : nullptr;
    // The list's rows are reused: a row of another kind loses the name it had.
    if (row && name) gtk_accessible_update_property(GTK_ACCESSIBLE(row), GTK_ACCESSIBLE_PROPERTY_LABEL, name, -1);
    else if (row) gtk_accessible_reset_property(GTK_ACCESSIBLE(row), GTK_ACCESSIBLE_PROPERTY_LABEL);
    // A section's title takes no keyboard focus; the list's rows are reused, so every other row
    // takes it again.
    if (row) gtk_widget_set_focusable(row, !g_object_get_data(G_OBJECT(child), kRowPassedOverKey));
}

GtkListItemFactory* rowFactory(std::function<GtkWidget*(GtkListItem*, gpointer)> make) {
    using Make = std::function<GtkWidget*(GtkListItem*, gpointer)>;
    GtkListItemFactory* factory = gtk_signal_list_item_factory_new();
    // A bind that follows a move or a change of selection gives the list item the element it
    // had: its row stays. Making it again cost the sidebar tens of milliseconds for each note
    // opened, every visible row made again several times over. An unbind leaves the row to the
    // next bind, which keeps it or replaces it.
    g_signal_connect_data(factory, "bind", G_CALLBACK(+[](GtkSignalListItemFactory*, GtkListItem* listItem, gpointer data) {
                              gpointer element = gtk_list_item_get_item(listItem);
                              if (element && gtk_list_item_get_child(listItem) &&
                                  g_object_get_data(G_OBJECT(listItem), kRowMadeForKey) == element)
                                  return;
                              showRow(listItem, element, (*static_cast<Make*>(data))(listItem, element));
                          }),
                          new Make(std::move(make)), [](gpointer data, GClosure*) { delete static_cast<Make*>(data); },
                          GConnectFlags(0));
    return factory;
}

}  // namespace welmora
