/*
 * Reads a recovery file and shows its text in a modal, read-only, monospace view in a window of
 * its own, with the file's path under the title. A read that throws, or text that is not valid
 * UTF-8, is replaced by a one-line message saying why, so the window always opens with something
 * to show. Escape closes the window through its "window.close" action.
 */
#include "app/ui/sheets/recovered_text_sheet.hpp"

#include "kit/support/error.hpp"
#include "kit/support/files.hpp"
#include "kit/support/text.hpp"

#include <adwaita.h>

#include <string>

namespace welmora {

GtkWindow* presentRecoveredText(GtkWindow* parent, const std::filesystem::path& file) {
    std::string text;
    try {
        text = files::readFile(file);
        // The UTF-8 check comes before the text reaches the buffer, because a GtkTextBuffer
        // accepts only valid UTF-8.
        if (!text::isValidUTF8(text)) text = "The recovered text cannot be shown: " + file.string() + " is not UTF-8 text.";
    } catch (const std::exception& e) {
        text = std::string("The recovered text cannot be shown: ") + e.what();
    }

    GtkWidget* window = adw_window_new();
    gtk_window_set_title(GTK_WINDOW(window), "Recovered Text");
    gtk_window_set_modal(GTK_WINDOW(window), TRUE);
    // Without a parent the window is still modal, but it is not tied to any other window.
    if (parent) {
        gtk_window_set_transient_for(GTK_WINDOW(window), parent);
        gtk_window_set_destroy_with_parent(GTK_WINDOW(window), TRUE);
    }
    gtk_window_set_default_size(GTK_WINDOW(window), 640, 480);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* header = adw_header_bar_new();
    // Where the text is kept, under the title: it stays there after this window closes.
    GtkWidget* title = adw_window_title_new("Recovered Text", file.string().c_str());
    adw_header_bar_set_title_widget(ADW_HEADER_BAR(header), title);
    gtk_box_append(GTK_BOX(box), header);

    GtkWidget* view = gtk_text_view_new();
    gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
    gtk_text_view_set_monospace(GTK_TEXT_VIEW(view), TRUE);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
    gtk_text_view_set_left_margin(GTK_TEXT_VIEW(view), 12);
    gtk_text_view_set_right_margin(GTK_TEXT_VIEW(view), 12);
    gtk_text_view_set_top_margin(GTK_TEXT_VIEW(view), 12);
    gtk_text_view_set_bottom_margin(GTK_TEXT_VIEW(view), 12);
    // The byte length is passed explicitly rather than relying on a terminating null.
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), text.c_str(), static_cast<int>(text.size()));
    gtk_accessible_update_property(GTK_ACCESSIBLE(view), GTK_ACCESSIBLE_PROPERTY_LABEL, "Recovered text", -1);
    GtkWidget* scrolled = gtk_scrolled_window_new();
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), view);
    gtk_widget_set_vexpand(scrolled, TRUE);
    gtk_box_append(GTK_BOX(box), scrolled);
    adw_window_set_content(ADW_WINDOW(window), box);

    // Escape closes it, as it closes the main window's sheets.
    GtkEventController* keys = gtk_shortcut_controller_new();
    gtk_shortcut_controller_add_shortcut(GTK_SHORTCUT_CONTROLLER(keys),
                                         gtk_shortcut_new(gtk_keyval_trigger_new(GDK_KEY_Escape, GdkModifierType(0)),
                                                          gtk_named_action_new("window.close")));
    gtk_widget_add_controller(window, keys);

    gtk_window_present(GTK_WINDOW(window));
    // The view takes the keyboard at once, so the text can be selected and copied without a click
    // first.
    gtk_widget_grab_focus(view);
    return GTK_WINDOW(window);
}

}  // namespace welmora
