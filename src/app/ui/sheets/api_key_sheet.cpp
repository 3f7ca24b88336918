/*
 * Builds the sheet that shows the agent API key. explanationOf chooses the text from the key's
 * state, and APIKeySheet lays out a heading, that explanation, the key in a card with a Copy
 * button, and a Done button that calls the sheet's close function. buildAPIKeySheet hands the view
 * to attachView and returns its root with Done as both the default and the focused widget, so
 * pressing Return closes the sheet.
 */
#include "app/ui/sheets/api_key_sheet.hpp"

#include "app/ui/view_binding.hpp"

#include <adwaita.h>

#include <functional>
#include <memory>
#include <string>

namespace welmora {

namespace {

// What the sheet says of the key: where it is kept, and for how long.
std::string explanationOf(const AgentKey& key) {
    // An empty keyringProblem adds nothing. A problem such as "locked" becomes " (locked)", which
    // is inserted after the sentence about the keyring.
    const std::string why = key.keyringProblem().empty() ? std::string() : " (" + key.keyringProblem() + ")";
    // The unreadable case is checked before the ephemeral one, so a key that is both gets the
    // first text. A key that is neither gets the stored-in-keyring text.
    if (key.storedKeyUnreadable()) {
        return "Agents authenticate with this key as a bearer token. The keyring did not give Welmora the key your "
               "agents were set up with" + why + ", so this key works only until Welmora quits, and the key saved in "
               "your keyring is left as it is. Unlock the keyring and restart Welmora to use the saved key again, or "
               "copy this one for your agents now.";
    }
    if (key.isEphemeral()) {
        return "Agents authenticate with this key as a bearer token. The keyring did not keep it" + why +
               ", so it works only until Welmora quits — copy it now; you can find it in Settings meanwhile.";
    }
    return "Agents authenticate with this key as a bearer token. It's stored in your keyring — copy it now; you can "
           "always find it in Settings.";
}

// The sheet's buttons and what they reach: the server's agent key and the sheet's close. It lives
// as long as the sheet's content.
class APIKeySheet {
public:
    // The store is held by reference, so it must outlive the sheet. close_ is the only way the
    // sheet ends itself.
    APIKeySheet(const AgentServerStore& server, std::function<void()> close) : server_(server), close_(std::move(close)) {
        build();
    }

    GtkWidget* root() const { return root_; }
    GtkWidget* done() const { return done_; }

private:
    void build();

    const AgentServerStore& server_;
    std::function<void()> close_;
    ViewSignals signals_;
    GtkWidget* root_ = nullptr;
    GtkWidget* done_ = nullptr;
};

void APIKeySheet::build() {
    GtkWidget* box = root_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
    gtk_widget_set_margin_top(box, 24);
    gtk_widget_set_margin_bottom(box, 24);
    gtk_widget_set_margin_start(box, 24);
    gtk_widget_set_margin_end(box, 24);

    GtkWidget* heading = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    GtkWidget* icon = gtk_image_new_from_icon_name("dialog-password-symbolic");
    gtk_image_set_icon_size(GTK_IMAGE(icon), GTK_ICON_SIZE_LARGE);
    GtkWidget* title = gtk_label_new("Your agent API key");
    gtk_widget_add_css_class(title, "title-2");
    gtk_box_append(GTK_BOX(heading), icon);
    gtk_box_append(GTK_BOX(heading), title);
    gtk_box_append(GTK_BOX(box), heading);

    // The explanation is computed once, when the sheet is built, from the key's state at that
    // moment.
    GtkWidget* explanation = gtk_label_new(explanationOf(server_.agentKey()).c_str());
    gtk_label_set_wrap(GTK_LABEL(explanation), TRUE);
    gtk_label_set_xalign(GTK_LABEL(explanation), 0);
    gtk_widget_add_css_class(explanation, "dim-label");
    gtk_box_append(GTK_BOX(box), explanation);

    // The key in the clear, on a rounded well, and its Copy button.
    GtkWidget* keyRow = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    // The label shows the token as it was at build time, while Copy reads the token again on each
    // click.
    const std::string token = server_.agentKey().token();
    GtkWidget* key = gtk_label_new(nullptr);
    gtk_label_set_text(GTK_LABEL(key), token.c_str());
    // Selectable so the key can also be copied by hand. Single-line mode with a middle ellipsis
    // keeps a long token on one line with both of its ends visible.
    gtk_label_set_selectable(GTK_LABEL(key), TRUE);
    gtk_label_set_single_line_mode(GTK_LABEL(key), TRUE);
    gtk_label_set_ellipsize(GTK_LABEL(key), PANGO_ELLIPSIZE_MIDDLE);
    gtk_label_set_xalign(GTK_LABEL(key), 0);
    gtk_widget_add_css_class(key, "monospace");
    // The card-styled box draws the rounded well, and the margins on the label inside it act as
    // its padding.
    GtkWidget* well = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_add_css_class(well, "card");
    gtk_widget_set_hexpand(well, TRUE);
    gtk_widget_set_valign(well, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_top(key, 8);
    gtk_widget_set_margin_bottom(key, 8);
    gtk_widget_set_margin_start(key, 8);
    gtk_widget_set_margin_end(key, 8);
    gtk_widget_set_hexpand(key, TRUE);
    gtk_box_append(GTK_BOX(well), key);
    GtkWidget* copy = gtk_button_new_with_label("Copy");
    gtk_widget_set_valign(copy, GTK_ALIGN_CENTER);
    // Copies the key as it is when pressed.
    signals_.connect(copy, "clicked", [this, copy] {
        gdk_clipboard_set_text(gtk_widget_get_clipboard(copy), server_.agentKey().token().c_str());
    });
    gtk_box_append(GTK_BOX(keyRow), well);
    gtk_box_append(GTK_BOX(keyRow), copy);
    gtk_box_append(GTK_BOX(box), keyRow);

    GtkWidget* actions = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    GtkWidget* done = done_ = gtk_button_new_with_label("Done");
    gtk_widget_add_css_class(done, "suggested-action");
    gtk_widget_set_hexpand(done, TRUE);
    gtk_widget_set_halign(done, GTK_ALIGN_END);
    // The lambda captures close_ by value, so the function being called does not live in the
    // object that closing destroys.
    signals_.connect(done, "clicked", [close = close_] { close(); });  // closing destroys the sheet
    gtk_box_append(GTK_BOX(actions), done);
    gtk_box_append(GTK_BOX(box), actions);
}

}  // namespace

SheetContent buildAPIKeySheet(const SheetContext& context) {
    APIKeySheet* view = attachView(std::make_unique<APIKeySheet>(context.server, context.close));
    SheetContent sheet;
    sheet.title = "API Key";
    sheet.content = view->root();
    // With Done as the default widget, Return in the sheet presses Done.
    sheet.defaultWidget = view->done();
    sheet.focus = view->done();
    sheet.width = 480;
    return sheet;
}

}  // namespace welmora
