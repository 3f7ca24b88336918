/*
 * Shows whether the agent API server runs and its REST address, both read from an
 * AgentServerStore. The constructor builds a status row (icon and label in one box) and a
 * selectable address label, subscribes, and fills them once. Later only a Change::server
 * notification re-reads the store.
 */
#include "app/ui/settings/settings_pages.hpp"
#include "app/ui/settings/settings_rows.hpp"
#include "app/ui/view_binding.hpp"

#include <memory>

namespace welmora {

namespace {

using namespace settings_rows;

class ServerGroup {
public:
    explicit ServerGroup(AgentServerStore& server) : server_(server) {
        root_ = group("Agent API server");
        GtkWidget* status = actionRow("Status");
        GtkWidget* box = iconLabel("radio-symbolic", &statusIcon_, &statusLabel_);
        statusBox_ = box;
        adw_action_row_add_suffix(ADW_ACTION_ROW(status), statusBox_);
        adw_preferences_group_add(ADW_PREFERENCES_GROUP(root_), status);

        GtkWidget* rest = actionRow("REST");
        rest_ = gtk_label_new(nullptr);
        gtk_label_set_selectable(GTK_LABEL(rest_), TRUE);
        gtk_widget_add_css_class(rest_, "dim-label");
        gtk_widget_set_valign(rest_, GTK_ALIGN_CENTER);
        adw_action_row_add_suffix(ADW_ACTION_ROW(rest), rest_);
        adw_preferences_group_add(ADW_PREFERENCES_GROUP(root_), rest);

        subscription_ = server_.observe([this](AgentServerStore::Change change) {
            if (change == AgentServerStore::Change::server) refresh();
        });
        refresh();
    }

    GtkWidget* root() const { return root_; }

private:
    void refresh() {
        const bool running = server_.serverRunning();
        gtk_image_set_from_icon_name(GTK_IMAGE(statusIcon_), running ? "media-record-symbolic" : "radio-symbolic");
        gtk_label_set_text(GTK_LABEL(statusLabel_), running ? "Running" : "Stopped");
        // Removing the other state's class before adding this one keeps the box from holding both
        // "success" and "dim-label" as the status flips.
        gtk_widget_remove_css_class(statusBox_, running ? "dim-label" : "success");
        gtk_widget_add_css_class(statusBox_, running ? "success" : "dim-label");
        const auto& url = server_.serverURL();
        // A URL u is shown as u + "/api/v1"; the temporary string lives until the call ends, so
        // c_str() stays valid. No URL shows "—".
        gtk_label_set_text(GTK_LABEL(rest_), url ? (*url + "/api/v1").c_str() : "—");
    }

    AgentServerStore& server_;
    Subscription subscription_;
    GtkWidget* root_ = nullptr;
    GtkWidget* statusBox_ = nullptr;
    GtkWidget* statusIcon_ = nullptr;
    GtkWidget* statusLabel_ = nullptr;
    GtkWidget* rest_ = nullptr;
};

}  // namespace

GtkWidget* buildServerGroup(AgentServerStore& server) { return attachView(std::make_unique<ServerGroup>(server))->root(); }

}  // namespace welmora
