/*
 * Builds the small widgets and number texts the settings groups share; nothing here keeps state.
 * Numbers go through std::to_chars, so the point is "." whatever the locale, and rows turn markup
 * off so titles show as given.
 */
#include "app/ui/settings/settings_rows.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

namespace welmora::settings_rows {

std::string fixed(double value, int decimals) {
    char buffer[64];
    // A value too wide for 64 characters fails: 1e100 in fixed notation needs 101 digits, so "—"
    // is returned.
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    if (error != std::errc()) return "—";
    std::string text(buffer, end);
    // Only the zero-decimal form is caught: wholeNumber(-0.5) truncates to -0.0, which prints "-0"
    // and becomes "0".
    if (text == "-0") text = "0";
    return text;
}

// std::trunc cuts toward zero, so -2.7 gives "-2", not "-3".
std::string wholeNumber(double value) { return fixed(std::trunc(value), 0); }

GtkWidget* plainLabel(const std::string& text) {
    GtkWidget* label = gtk_label_new(nullptr);
    gtk_label_set_text(GTK_LABEL(label), text.c_str());
    return label;
}

GtkWidget* caption(const std::string& text) {
    GtkWidget* label = plainLabel(text);
    gtk_widget_add_css_class(label, "caption");
    gtk_widget_add_css_class(label, "dim-label");
    gtk_label_set_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_widget_set_margin_top(label, 8);
    return label;
}

GtkWidget* group(const char* title) {
    GtkWidget* group = adw_preferences_group_new();
    adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(group), title);
    return group;
}

GtkWidget* actionRow(const std::string& title) {
    GtkWidget* row = adw_action_row_new();
    // With markup off, a "&" or "<" in a title shows as typed instead of being parsed.
    adw_preferences_row_set_use_markup(ADW_PREFERENCES_ROW(row), FALSE);
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), title.c_str());
    return row;
}

GtkWidget* comboRow(const std::string& title, const std::vector<std::string>& items) {
    GtkStringList* list = gtk_string_list_new(nullptr);
    for (const auto& item : items) gtk_string_list_append(list, item.c_str());
    GtkWidget* row = adw_combo_row_new();
    adw_preferences_row_set_use_markup(ADW_PREFERENCES_ROW(row), FALSE);
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), title.c_str());
    adw_combo_row_set_model(ADW_COMBO_ROW(row), G_LIST_MODEL(list));
    // The combo row keeps its own reference to the list, so dropping this one leaves the list
    // owned by the row.
    g_object_unref(list);
    return row;
}

GtkWidget* sliderRow(const char* title, double min, double max, double step, GtkWidget** scale, GtkWidget** value) {
    GtkWidget* row = actionRow(title);
    *scale = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, min, max, step);
    gtk_scale_set_draw_value(GTK_SCALE(*scale), FALSE);
    gtk_widget_set_hexpand(*scale, TRUE);
    gtk_widget_set_size_request(*scale, 180, -1);
    gtk_widget_set_valign(*scale, GTK_ALIGN_CENTER);
    *value = gtk_label_new(nullptr);
    gtk_label_set_xalign(GTK_LABEL(*value), 1);
    // A fixed 56 px width, right-aligned, keeps the slider the same size as the number's text
    // changes width.
    gtk_widget_set_size_request(*value, 56, -1);
    gtk_widget_add_css_class(*value, "numeric");
    gtk_widget_add_css_class(*value, "dim-label");
    adw_action_row_add_suffix(ADW_ACTION_ROW(row), *scale);
    adw_action_row_add_suffix(ADW_ACTION_ROW(row), *value);
    return row;
}

GtkWidget* iconLabel(const char* icon, GtkWidget** image, GtkWidget** label) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    *image = gtk_image_new_from_icon_name(icon);
    *label = gtk_label_new(nullptr);
    gtk_box_append(GTK_BOX(box), *image);
    gtk_box_append(GTK_BOX(box), *label);
    gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
    return box;
}

void setText(GtkWidget* editable, const std::string& text) {
    // Without the comparison, the groups' "changed" handlers would write an unchanged value back
    // to the store.
    if (text != gtk_editable_get_text(GTK_EDITABLE(editable))) gtk_editable_set_text(GTK_EDITABLE(editable), text.c_str());
}

}  // namespace welmora::settings_rows
