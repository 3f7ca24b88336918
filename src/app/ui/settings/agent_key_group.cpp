/*
 * Shows the agent server's API key in a settings group, with a masked label, a Reveal/Hide toggle,
 * a Copy button and a Rotate button. The store is the only source of the key. refresh() reads it
 * afresh each time and draws the label, the toggle text and the group description. It runs at
 * construction, on each store change of the key or the key sheet, after a toggle and after a
 * rotation. The only state kept here is whether the key is revealed.
 */
#include "app/ui/settings/settings_pages.hpp"
#include "app/ui/settings/settings_rows.hpp"
#include "app/ui/view_binding.hpp"

#include <memory>
#include <string>

namespace welmora {

namespace {

using namespace settings_rows;

// The mask and the label's width both use this length, so the label keeps one width; a longer
// token is ellipsized in the middle.
constexpr int kMaskLength = 24;

std::string mask() {
    std::string bullets;
    // In UTF-8 each bullet takes three bytes, so the string holds 24 characters in 72 bytes.
    for (int i = 0; i < kMaskLength; ++i) bullets += "•";
    return bullets;
}

class AgentKeyGroup {
public:
    // build() runs before the subscription and the first refresh, so key_ and reveal_ already
    // exist when either touches them.
    explicit AgentKeyGroup(AgentServerStore& server) : server_(server) {
        build();
        subscription_ = server_.observe([this](AgentServerStore::Change change) {
            // Other kinds of change are ignored.
            if (change == AgentServerStore::Change::agentKey || change == AgentServerStore::Change::keySheet) refresh();
        });
        refresh();
    }

    GtkWidget* root() const { return root_; }

private:
    void build() {
        root_ = group("API key");
        GtkWidget* row = actionRow("Key");
        key_ = gtk_label_new(nullptr);
        gtk_widget_add_css_class(key_, "monospace");
        gtk_label_set_selectable(GTK_LABEL(key_), TRUE);
        gtk_label_set_single_line_mode(GTK_LABEL(key_), TRUE);
        gtk_label_set_ellipsize(GTK_LABEL(key_), PANGO_ELLIPSIZE_MIDDLE);
        gtk_label_set_width_chars(GTK_LABEL(key_), kMaskLength);
        gtk_label_set_max_width_chars(GTK_LABEL(key_), kMaskLength);
        gtk_widget_set_valign(key_, GTK_ALIGN_CENTER);
        reveal_ = gtk_button_new_with_label("Reveal");
        gtk_widget_set_valign(reveal_, GTK_ALIGN_CENTER);
        signals_.connect(reveal_, "clicked", [this] {
            revealKey_ = !revealKey_;
            refresh();
        });
        GtkWidget* copy = gtk_button_new_with_label("Copy");
        gtk_widget_set_valign(copy, GTK_ALIGN_CENTER);
        signals_.connect(copy, "clicked", [this, copy] {
            const AgentKey& key = server_.agentKey();
            // While the key is not ready nothing is copied, so the placeholder text never reaches
            // the clipboard.
            if (key.isReady()) gdk_clipboard_set_text(gtk_widget_get_clipboard(copy), key.token().c_str());
        });
        adw_action_row_add_suffix(ADW_ACTION_ROW(row), key_);
        adw_action_row_add_suffix(ADW_ACTION_ROW(row), reveal_);
        adw_action_row_add_suffix(ADW_ACTION_ROW(row), copy);
        adw_preferences_group_add(ADW_PREFERENCES_GROUP(root_), row);

        GtkWidget* rotate = gtk_button_new_with_label("Rotate key…");
        gtk_widget_add_css_class(rotate, "destructive-action");
        gtk_widget_set_tooltip_text(rotate, "Generate a new key; existing agents must update.");
        gtk_widget_set_halign(rotate, GTK_ALIGN_START);
        gtk_widget_set_margin_top(rotate, 12);
        // No confirmation: the model makes and stores a new key and asks for the key sheet.
        signals_.connect(rotate, "clicked", [this] {
            // The label is refreshed right after rotating, as well as when the store reports the
            // change.
            server_.rotateAPIKey();
            refresh();
        });
        adw_preferences_group_add(ADW_PREFERENCES_GROUP(root_), rotate);
    }

    void refresh() {
        const AgentKey& agentKey = server_.agentKey();
        // When the key is hidden the mask is shown whatever the key's state, so the placeholder
        // appears only when revealed.
        const std::string shown = agentKey.isReady() ? agentKey.token() : "Waiting for the keyring…";
        gtk_label_set_text(GTK_LABEL(key_), revealKey_ ? shown.c_str() : mask().c_str());
        gtk_button_set_label(GTK_BUTTON(reveal_), revealKey_ ? "Hide" : "Reveal");
        // A key the keyring does not hold says so, and for how long it lasts.
        const char* kept = !agentKey.isReady() || !agentKey.isEphemeral() ? nullptr
                           : agentKey.storedKeyUnreadable()
                               ? "This key lasts until Welmora quits: the keyring did not give the saved key, which is "
                                 "left as it is."
                               : "This key lasts until Welmora quits: the keyring did not keep it.";
        adw_preferences_group_set_description(ADW_PREFERENCES_GROUP(root_), kept);
    }

    AgentServerStore& server_;
    ViewSignals signals_;
    Subscription subscription_;
    // The key starts out hidden.
    bool revealKey_ = false;
    GtkWidget* root_ = nullptr;
    GtkWidget* key_ = nullptr;
    GtkWidget* reveal_ = nullptr;
};

}  // namespace

GtkWidget* buildAgentKeyGroup(AgentServerStore& server) {
    return attachView(std::make_unique<AgentKeyGroup>(server))->root();
}

}  // namespace welmora
