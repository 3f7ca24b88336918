#include "app/ui/inspector/inspector_widgets.hpp"

#include <string>

namespace welmora::inspector {

namespace {

// The name a row button is read by, kept on it for the row that stands for it.
constexpr const char* kRowNameKey = "welmora-row-name";

}  // namespace

void installStyle(GtkWidget* widget) {
    GdkDisplay* display = gtk_widget_get_display(widget);
    static const char* const kKey = "welmora-inspector-style";
    if (g_object_get_data(G_OBJECT(display), kKey)) return;
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider,
                                    ".welmora-row-button { font-weight: normal; }\n"
                                    ".welmora-medium { font-weight: 500; }\n"
                                    ".welmora-callout { font-size: 0.92em; }\n"
                                    ".welmora-tertiary { opacity: 0.45; }\n"
                                    ".welmora-reviewed { color: @success_color; }\n"
                                    ".welmora-section-header { margin: 10px 12px 4px 12px; }\n"
                                    ".welmora-inspector-list { background: none; }\n"
                                    ".welmora-inspector-list > row { padding: 0; }\n"
                                    ".welmora-placeholder { margin: 4px 12px; }\n"
                                    ".welmora-row { margin: 3px 12px; }\n"
                                    ".welmora-agent-edit { margin-top: 2px; margin-bottom: 2px; }\n"
                                    ".welmora-small { min-height: 22px; padding: 1px 8px; font-size: 0.9em; }\n",
                                    -1);
    gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(provider),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_set_data_full(G_OBJECT(display), kKey, provider, g_object_unref);
}

GtkWidget* plainLabel(const std::string& text, std::initializer_list<const char*> classes) {
    GtkWidget* label = gtk_label_new(nullptr);
    // Set as text only: agents choose paths and texts, and none of it may be read as markup.
    gtk_label_set_use_markup(GTK_LABEL(label), FALSE);
    gtk_label_set_use_underline(GTK_LABEL(label), FALSE);
    gtk_label_set_text(GTK_LABEL(label), text.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
    gtk_label_set_single_line_mode(GTK_LABEL(label), TRUE);
    for (const char* cls : classes) gtk_widget_add_css_class(label, cls);
    return label;
}

GtkWidget* sectionHeader(const std::string& title, GtkWidget* trailing) {
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_widget_add_css_class(row, "welmora-section-header");
    GtkWidget* label = plainLabel(title, {"heading"});
    gtk_widget_set_hexpand(label, TRUE);
    gtk_box_append(GTK_BOX(row), label);
    if (trailing) {
        gtk_widget_set_valign(trailing, GTK_ALIGN_CENTER);
        gtk_box_append(GTK_BOX(row), trailing);
    }
    return row;
}

GtkWidget* sectionList() {
    GtkWidget* list = gtk_list_box_new();
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_NONE);
    gtk_widget_add_css_class(list, "welmora-inspector-list");
    // A row that stands for its button does what the button does (Return or Space on the row).
    g_signal_connect(list, "row-activated", G_CALLBACK(+[](GtkListBox*, GtkListBoxRow* row, gpointer) {
                         GtkWidget* child = gtk_list_box_row_get_child(row);
                         if (child && GTK_IS_BUTTON(child)) gtk_widget_activate(child);
                     }),
                     nullptr);
    return list;
}

void appendRow(GtkWidget* list, GtkWidget* child, const std::string& name) {
    GtkWidget* row = gtk_list_box_row_new();
    gtk_list_box_row_set_selectable(GTK_LIST_BOX_ROW(row), FALSE);
    // The keyboard stops once on each row that has something to offer, and the row is read by
    // its name: the row takes the keyboard (the arrow keys move between rows), and the keyboard
    // would otherwise stop on the row, nameless, before it reached the button inside.
    if (GTK_IS_BUTTON(child)) {
        // A row that is one button stands for it: named as the button, activated for it.
        const char* own = static_cast<const char*>(g_object_get_data(G_OBJECT(child), kRowNameKey));
        if (!own) own = gtk_button_get_label(GTK_BUTTON(child));
        if (own) gtk_accessible_update_property(GTK_ACCESSIBLE(row), GTK_ACCESSIBLE_PROPERTY_LABEL, own, -1);
        gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), TRUE);
        gtk_widget_set_focusable(child, FALSE);
    } else if (!name.empty()) {
        // A row with controls of its own: named, and the keyboard goes on into its controls.
        gtk_accessible_update_property(GTK_ACCESSIBLE(row), GTK_ACCESSIBLE_PROPERTY_LABEL, name.c_str(), -1);
        gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), FALSE);
    } else {
        // Text only (a list's placeholder): no stop.
        gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), FALSE);
        gtk_widget_set_focusable(row, FALSE);
    }
    gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(row), child);
    gtk_list_box_append(GTK_LIST_BOX(list), row);
}

GtkWidget* longSectionList(std::size_t count, int height, std::function<GtkWidget*(std::size_t)> makeRow) {
    using MakeRow = std::function<GtkWidget*(std::size_t)>;
    // The rows' model holds their indexes only; the rows are made from them when bound.
    GtkStringList* indexes = gtk_string_list_new(nullptr);
    for (std::size_t i = 0; i < count; ++i) gtk_string_list_append(indexes, std::to_string(i).c_str());
    GtkListItemFactory* factory = gtk_signal_list_item_factory_new();
    g_signal_connect_data(factory, "bind", G_CALLBACK(+[](GtkSignalListItemFactory*, GtkListItem* item, gpointer data) {
                              const char* index = gtk_string_object_get_string(GTK_STRING_OBJECT(gtk_list_item_get_item(item)));
                              gtk_list_item_set_child(item, (*static_cast<MakeRow*>(data))(std::stoul(index)));
                              // The keyboard goes to the row's button or controls, not to the row.
                              gtk_list_item_set_activatable(item, FALSE);
                          }),
                          new MakeRow(std::move(makeRow)), [](gpointer data, GClosure*) { delete static_cast<MakeRow*>(data); },
                          GConnectFlags(0));
    g_signal_connect(factory, "unbind", G_CALLBACK(+[](GtkSignalListItemFactory*, GtkListItem* item, gpointer) {
                         gtk_list_item_set_child(item, nullptr);
                     }),
                     nullptr);
    GtkWidget* list = gtk_list_view_new(GTK_SELECTION_MODEL(gtk_no_selection_new(G_LIST_MODEL(indexes))), factory);
    gtk_widget_add_css_class(list, "welmora-inspector-list");
    GtkWidget* scrolled = gtk_scrolled_window_new();
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(scrolled), height);
    gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scrolled), height);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), list);
    return scrolled;
}

void onClicked(GtkWidget* button, std::function<void()> fn) {
    g_signal_connect_data(
        button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
            // A copy: the action may rebuild the list and so drop the button and this handler.
            const std::function<void()> action = *static_cast<std::function<void()>*>(data);
            action();
        }),
        new std::function<void()>(std::move(fn)),
        [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }, GConnectFlags(0));
}

GtkWidget* rowButton(GtkWidget* content, const std::string& name, std::function<void()> fn) {
    GtkWidget* button = gtk_button_new();
    gtk_accessible_update_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_LABEL, name.c_str(), -1);
    g_object_set_data_full(G_OBJECT(button), kRowNameKey, g_strdup(name.c_str()), g_free);
    gtk_widget_add_css_class(button, "flat");
    gtk_widget_add_css_class(button, "welmora-row-button");
    gtk_widget_set_hexpand(button, TRUE);
    gtk_button_set_child(GTK_BUTTON(button), content);
    onClicked(button, std::move(fn));
    return button;
}

GtkWidget* textButton(const std::string& label, std::function<void()> fn) {
    GtkWidget* button = gtk_button_new_with_label(label.c_str());
    onClicked(button, std::move(fn));
    return button;
}

GtkWidget* placeholder(const std::string& text) {
    return plainLabel(text, {kCallout, kTertiary, "welmora-placeholder"});
}

void clearBox(GtkWidget* box) {
    while (GtkWidget* child = gtk_widget_get_first_child(box)) gtk_box_remove(GTK_BOX(box), child);
}

}  // namespace welmora::inspector
