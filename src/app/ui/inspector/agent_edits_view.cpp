/*
 * Builds the agent-edits tab: an agent drop-down above a list with one row per edit, each with
 * Revert, Reviewed and Open buttons. A change of the server's edits and a pick in the drop-down
 * both go through refresh. Refresh first refills the drop-down when the set of labels changed,
 * then filters the edits by the chosen label and rebuilds the list only when the filtered rows
 * differ from those shown. The drop-down is refilled with updatingPicker_ set, so its own
 * selection changes do not feed back into refresh.
 */
#include "app/ui/inspector/agent_edits_view.hpp"

#include "app/ui/inspector/agent_edit_text.hpp"
#include "app/ui/inspector/inspector_widgets.hpp"
#include "app/ui/view_binding.hpp"
#include "kit/vault/vault.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace welmora {

namespace {

using namespace inspector;

// What a row shows of an edit; the list is rebuilt only when this changes.
bool sameRows(const std::vector<AgentEdit>& a, const std::vector<AgentEdit>& b) {
    // Passing both ends compares the lengths too, so an added or removed edit counts as a change
    // even when the common part matches.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const AgentEdit& x, const AgentEdit& y) {
        return x.id == y.id && x.path == y.path && x.before == y.before && x.after == y.after &&
               x.agentLabel == y.agentLabel && x.timestamp == y.timestamp && x.reviewed == y.reviewed;
    });
}

class AgentEditsView {
public:
    AgentEditsView(AgentServerStore& server, const VaultSession& session, EditingSession& editing)
        : server_(server), session_(session), editing_(editing) {
        root_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_widget_add_css_class(root_, "welmora-agent-edits");
        gtk_widget_set_vexpand(root_, TRUE);

        picker_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
        gtk_widget_add_css_class(picker_, "welmora-row");
        gtk_widget_set_margin_top(picker_, 8);
        gtk_box_append(GTK_BOX(picker_), plainLabel("Agent"));
        // The list model starts empty; updatePicker fills it on the first refresh.
        choices_ = gtk_string_list_new(nullptr);
        // The drop-down takes ownership of the reference passed to it, so the extra ref keeps
        // choices_ held by this view as well; the destructor releases it.
        dropDown_ = gtk_drop_down_new(G_LIST_MODEL(g_object_ref(choices_)), nullptr);
        gtk_widget_set_hexpand(dropDown_, TRUE);
        // Connected before the first fill, so updatePicker's own selection changes reach
        // pickerChanged and are stopped there by updatingPicker_.
        signals_.connect<&AgentEditsView::pickerChanged>(dropDown_, "notify::selected", this);
        gtk_box_append(GTK_BOX(picker_), dropDown_);
        gtk_box_append(GTK_BOX(root_), picker_);

        GtkWidget* scrolled = gtk_scrolled_window_new();
        gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
        gtk_widget_set_vexpand(scrolled, TRUE);
        list_ = sectionList();
        gtk_list_box_set_show_separators(GTK_LIST_BOX(list_), TRUE);
        gtk_widget_set_margin_top(list_, 4);
        gtk_widget_set_margin_bottom(list_, 8);
        gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), list_);
        gtk_box_append(GTK_BOX(root_), scrolled);

        installStyle(root_);
        // Only a change of the edits reloads the tab; other server changes are ignored.
        subscription_ = server_.observe([this](AgentServerStore::Change change) {
            if (change == AgentServerStore::Change::agentEdits) refresh();
        });
        // With shown_ still empty, this first refresh always rebuilds, so a server without edits
        // shows the placeholder row.
        refresh();
    }
    ~AgentEditsView() { g_object_unref(choices_); }
    AgentEditsView(const AgentEditsView&) = delete;
    AgentEditsView& operator=(const AgentEditsView&) = delete;

    GtkWidget* root() const { return root_; }

private:
    void refresh() {
        updatePicker();
        std::vector<AgentEdit> rows = agentEditsFor(server_.agentEdits(), filter_);
        // Equal rows leave the existing row widgets as they are.
        if (shown_ && sameRows(*shown_, rows)) return;
        shown_ = std::move(rows);
        rebuild();
    }

    // The picker offers "All agents" and each label, and shows only with two labels or more;
    // a chosen agent stays chosen while the picker is hidden.
    void updatePicker() {
        std::vector<std::string> labels = agentLabels(server_.agentEdits());
        // Visibility is set on every refresh, even when the labels are unchanged and the rest is
        // skipped.
        gtk_widget_set_visible(picker_, labels.size() >= 2);
        if (labels == labels_) return;
        labels_ = std::move(labels);
        updatingPicker_ = true;
        // Position 0 is "All agents", so label i sits at i + 1: labels {a, b} give the choices All
        // agents, a, b.
        std::vector<const char*> strings{"All agents"};
        for (const std::string& label : labels_) strings.push_back(label.c_str());
        // The null entry ends the array for gtk_string_list_splice.
        strings.push_back(nullptr);
        // Replaces every current item in one splice.
        gtk_string_list_splice(choices_, 0, g_list_model_get_n_items(G_LIST_MODEL(choices_)), strings.data());
        // With no filter "All agents" is selected; with a filter the position of the matching
        // label, or no selection when that label is not among the new ones.
        guint selected = filter_ ? GTK_INVALID_LIST_POSITION : 0;
        for (std::size_t i = 0; filter_ && i < labels_.size(); ++i) {
            if (labels_[i] == *filter_) selected = static_cast<guint>(i + 1);
        }
        gtk_drop_down_set_selected(GTK_DROP_DOWN(dropDown_), selected);
        updatingPicker_ = false;
    }

    void pickerChanged(GtkDropDown*, GParamSpec*) {
        // Selections made by updatePicker are not picks by the user.
        if (updatingPicker_) return;
        const guint selected = gtk_drop_down_get_selected(GTK_DROP_DOWN(dropDown_));
        if (selected == GTK_INVALID_LIST_POSITION) return;
        // Position 0 clears the filter and position k chooses labels_[k - 1]; a position past the
        // labels also clears it.
        filter_ = selected == 0 || selected > labels_.size() ? std::nullopt : std::optional<std::string>(labels_[selected - 1]);
        refresh();
    }

    void rebuild() {
        while (GtkWidget* row = gtk_widget_get_first_child(list_)) gtk_list_box_remove(GTK_LIST_BOX(list_), row);
        if (shown_->empty()) {
            appendRow(list_, placeholder("No agent edits yet"));
            return;
        }
        // appendRow also gets the path joined to the summary, e.g. "Notes/a.md, Edited by agent ·
        // " followed by the short time.
        for (const AgentEdit& edit : *shown_)
            appendRow(list_, editRow(edit), edit.path + ", " + agentEditSummary(edit, shortTimeOfDay(edit.timestamp)));
    }

    GtkWidget* editRow(const AgentEdit& edit) {
        GtkWidget* row = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
        gtk_widget_add_css_class(row, "welmora-row");
        gtk_widget_add_css_class(row, "welmora-agent-edit");

        GtkWidget* line = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        GtkWidget* path = plainLabel(edit.path, {kMedium});
        // A middle ellipsis keeps both the start of a long path and its file name visible.
        gtk_label_set_ellipsize(GTK_LABEL(path), PANGO_ELLIPSIZE_MIDDLE);
        gtk_widget_set_hexpand(path, TRUE);
        gtk_box_append(GTK_BOX(line), path);
        if (edit.reviewed) {
            GtkWidget* check = gtk_image_new_from_icon_name("emblem-ok-symbolic");
            gtk_widget_add_css_class(check, "welmora-reviewed");
            gtk_image_set_pixel_size(GTK_IMAGE(check), 12);
            gtk_widget_set_tooltip_text(check, "Reviewed");
            gtk_box_append(GTK_BOX(line), check);
        }
        gtk_box_append(GTK_BOX(row), line);

        gtk_box_append(GTK_BOX(row), plainLabel(agentEditSummary(edit, shortTimeOfDay(edit.timestamp)), {kCaption, kSecondary}));

        if (std::optional<std::string> preview = agentEditPreview(edit)) {
            GtkWidget* text = plainLabel(*preview, {kCaption, kSecondary, "monospace", "welmora-preview"});
            // One paragraph (the preview has no line breaks), so the two lines are two in all.
            gtk_label_set_wrap(GTK_LABEL(text), TRUE);
            gtk_label_set_wrap_mode(GTK_LABEL(text), PANGO_WRAP_WORD_CHAR);
            gtk_label_set_lines(GTK_LABEL(text), 2);
            gtk_label_set_max_width_chars(GTK_LABEL(text), 1);  // wraps to the column, however long
            gtk_box_append(GTK_BOX(row), text);
        }

        GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        // The buttons hold their own copy of the edit, since a row can outlive the vector in
        // shown_ when refresh replaces it.
        const AgentEdit copy = edit;
        GtkWidget* revert = textButton("Revert", [this, copy] { server_.revert(copy); });
        GtkWidget* reviewed = textButton("Reviewed", [this, copy] { server_.markReviewed(copy); });
        // An edit that is already reviewed gets a disabled Reviewed button.
        gtk_widget_set_sensitive(reviewed, !edit.reviewed);
        // Only the path is captured; the note is looked up in the vault open at the moment of the
        // click.
        GtkWidget* open = textButton("Open", [this, target = edit.path] {
            // A path that names no note any more (deleted, moved) does nothing.
            if (const Vault* vault = session_.vault().get()) {
                if (const Note* note = vault->note(target)) editing_.select(*note);
            }
        });
        for (GtkWidget* button : {revert, reviewed, open}) {
            gtk_widget_add_css_class(button, "welmora-small");
            gtk_box_append(GTK_BOX(buttons), button);
        }
        gtk_box_append(GTK_BOX(row), buttons);
        return row;
    }

    AgentServerStore& server_;
    // The Open button's selection.
    const VaultSession& session_;
    EditingSession& editing_;
    // The chosen agent label; empty for all agents.
    std::optional<std::string> filter_;
    // The labels in the drop-down, label i at position i + 1.
    std::vector<std::string> labels_;
    // The rows on show; empty only until the first refresh, which makes that refresh build the
    // list.
    std::optional<std::vector<AgentEdit>> shown_;
    // Set while updatePicker changes the drop-down, so pickerChanged ignores those changes.
    bool updatingPicker_ = false;
    GtkWidget* root_ = nullptr;
    GtkWidget* picker_ = nullptr;
    GtkWidget* dropDown_ = nullptr;
    GtkStringList* choices_ = nullptr;
    GtkWidget* list_ = nullptr;
    Subscription subscription_;
    ViewSignals signals_;
};

}  // namespace

GtkWidget* makeAgentEditsView(AgentServerStore& server, const VaultSession& session, EditingSession& editing) {
    return attachView(std::make_unique<AgentEditsView>(server, session, editing))->root();
}

}  // namespace welmora
