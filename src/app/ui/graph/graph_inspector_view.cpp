/*
 * Builds the graph tab and keeps it in step with the model. The scope picker, the tags switch, a
 * vault change and a selection change each lead to refresh. Refresh either puts a message on the
 * stack's placeholder page or hands the graph slot the current identity key and graph JSON. The
 * slot builds a new page only when it has none or the key changed; otherwise it passes the payload
 * on.
 */
#include "app/ui/graph/graph_inspector_view.hpp"

#include <gtk/gtk.h>

#include <memory>

namespace welmora {

// The picker and switch start at note scope and no tags, as the fields do; each callback stores
// its new value before refresh reads it.
GraphInspectorView::GraphInspectorView(AppModel& model)
    : model_(model),
      scope_(false,
             [this](bool vaultScope) {
                 vaultScope_ = vaultScope;
                 refresh();
             }),
      tags_(false, true, [this](bool showTags) {
          showTags_ = showTags;
          refresh();
      }) {
    root_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);

    // The scope picker takes the first row whole; "Show tags" and the button that opens the
    // graph full size share the second, so both rows fit the inspector's width.
    GtkWidget* scope = scope_.widget();
    gtk_widget_set_margin_start(scope, 8);
    gtk_widget_set_margin_end(scope, 8);
    gtk_widget_set_margin_top(scope, 8);
    gtk_box_append(GTK_BOX(root_), scope);

    GtkWidget* controls = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_widget_set_margin_start(controls, 8);
    gtk_widget_set_margin_end(controls, 4);
    gtk_widget_set_margin_top(controls, 4);
    gtk_widget_set_margin_bottom(controls, 4);
    GtkWidget* tags = tags_.widget();
    gtk_widget_set_hexpand(tags, TRUE);
    gtk_widget_add_css_class(tags, "caption");
    gtk_box_append(GTK_BOX(controls), tags);
    expand_ = gtk_button_new_from_icon_name("view-fullscreen-symbolic");
    gtk_button_set_has_frame(GTK_BUTTON(expand_), FALSE);
    gtk_widget_set_valign(expand_, GTK_ALIGN_CENTER);
    gtk_widget_set_tooltip_text(expand_, "Open the graph full size");
    gtk_accessible_update_property(GTK_ACCESSIBLE(expand_), GTK_ACCESSIBLE_PROPERTY_LABEL, "Open the graph full size", -1);
    signals_.connect(expand_, "clicked", [this] { model_.setShowGraphSheet(true); });
    gtk_box_append(GTK_BOX(controls), expand_);
    gtk_box_append(GTK_BOX(root_), controls);

    gtk_box_append(GTK_BOX(root_), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL));

    content_ = gtk_stack_new();
    gtk_widget_set_vexpand(content_, TRUE);
    placeholder_ = gtk_label_new("");
    gtk_label_set_wrap(GTK_LABEL(placeholder_), TRUE);
    gtk_label_set_justify(GTK_LABEL(placeholder_), GTK_JUSTIFY_CENTER);
    gtk_widget_set_margin_start(placeholder_, 12);
    gtk_widget_set_margin_end(placeholder_, 12);
    gtk_widget_add_css_class(placeholder_, "dim-label");
    gtk_stack_add_named(GTK_STACK(content_), placeholder_, "placeholder");
    gtk_stack_add_named(GTK_STACK(content_), slot_.widget(), "graph");
    gtk_box_append(GTK_BOX(root_), content_);

    // The indexes change with the vault; typing changes neither until the note is saved and the
    // vault reloaded.
    sessionSubscription_ = model_.session().observe([this](VaultSession::Change change) {
        if (change == VaultSession::Change::vault) refresh();
    });
    editingSubscription_ = model_.editing().observe([this](EditingSession::Change change) {
        if (change == EditingSession::Change::selectedNote) refresh();
    });
    refresh();
}

GraphInspectorView::~GraphInspectorView() {
    // Cancelled before any member is destroyed, so a model change during teardown cannot reach
    // refresh.
    sessionSubscription_.cancel();
    editingSubscription_.cancel();
}

GraphInspectorView* GraphInspectorView::from(GtkWidget* widget) { return attachedView<GraphInspectorView>(widget); }

std::string GraphInspectorView::placeholder() const {
    // The label keeps its last text while the graph shows, so the stack's visible page is checked
    // first.
    if (std::string(gtk_stack_get_visible_child_name(GTK_STACK(content_))) != "placeholder") return "";
    return gtk_label_get_text(GTK_LABEL(placeholder_));
}

void GraphInspectorView::refresh() {
    // The expand button follows the vault alone: in note scope with no selection it stays enabled
    // beside the placeholder.
    gtk_widget_set_sensitive(expand_, model_.vault() != nullptr);
    const char* message = nullptr;
    // Vault scope needs only a vault; note scope also needs a selected note. With a vault open and
    // no note selected, whole-vault scope still shows the graph.
    if (!model_.vault())
        message = "No vault open";
    else if (!vaultScope_ && !model_.selectedNote())
        message = "Select a note to see its local graph";
    if (message) {
        // Clearing drops the web view and its key, so the next graph builds a new page even for
        // the same key.
        slot_.clear();
        gtk_label_set_text(GTK_LABEL(placeholder_), message);
        gtk_stack_set_visible_child_name(GTK_STACK(content_), "placeholder");
        return;
    }
    // Example: note scope, no tags, Ideas/Graph.md selected and 42 notes give the key
    // false#false#Ideas/Graph.md#42, and selecting another note builds a new page; graphJSON gets
    // the negation of vaultScope_ as its first argument.
    slot_.show(graphIdentityKey(model_.session(), model_.editing(), vaultScope_, showTags_), model_.graphJSON(!vaultScope_, showTags_),
               [this](const std::string& id) { selectGraphNode(model_.navigation(), model_.editing(), id); });
    gtk_stack_set_visible_child_name(GTK_STACK(content_), "graph");
}

GtkWidget* makeGraphInspectorView(AppModel& model, GtkWindow*, const FrameServices&) {
    // Gone with its widget: the model stops reaching it as soon as the widget is destroyed.
    return attachView(std::make_unique<GraphInspectorView>(model))->root();
}

}  // namespace welmora
