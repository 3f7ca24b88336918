/*
 * Shows the full-size link graph in a sheet. GraphSheet puts a bar with the scope picker, the tags
 * switch and Done above a GraphSlot, and refresh redraws the slot from the model using the current
 * scope and tag flags. It refreshes when either control changes, when the vault changes and when
 * the selected note changes. Picking a node sets closing_, selects that node through the model and
 * then closes the sheet, and the destructor cancels both model subscriptions.
 */
#include "app/ui/sheets/graph_sheet.hpp"

#include <gtk/gtk.h>

#include <memory>

namespace welmora {

namespace {

constexpr int kMinWidth = 760;
constexpr int kMinHeight = 560;

}  // namespace

GraphSheet::GraphSheet(AppModel& model, std::function<void()> close)
    : model_(model),
      close_(std::move(close)),
      scope_(true,
             [this](bool vaultScope) {
                 vaultScope_ = vaultScope;
                 refresh();
             }),
      tags_(true, false, [this](bool showTags) {
          showTags_ = showTags;
          refresh();
      }) {
    root_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // This minimum size is also reported as the sheet's width and height in buildGraphSheet.
    gtk_widget_set_size_request(root_, kMinWidth, kMinHeight);

    GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_widget_set_margin_start(bar, 12);
    gtk_widget_set_margin_end(bar, 12);
    gtk_widget_set_margin_top(bar, 12);
    gtk_widget_set_margin_bottom(bar, 12);
    gtk_widget_set_halign(scope_.widget(), GTK_ALIGN_START);
    gtk_box_append(GTK_BOX(bar), scope_.widget());
    gtk_box_append(GTK_BOX(bar), tags_.widget());
    GtkWidget* space = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_hexpand(space, TRUE);
    gtk_box_append(GTK_BOX(bar), space);
    done_ = gtk_button_new_with_label("Done");
    gtk_widget_add_css_class(done_, "suggested-action");
    signals_.connect(done_, "clicked", [this] {
        // The callback is copied first because closing destroys the sheet, including close_
        // itself.
        auto close = close_;  // closing destroys the sheet
        if (close) close();
    });
    gtk_box_append(GTK_BOX(bar), done_);
    gtk_box_append(GTK_BOX(root_), bar);
    gtk_box_append(GTK_BOX(root_), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL));
    gtk_box_append(GTK_BOX(root_), slot_.widget());

    // Other kinds of change from the session or the editing model leave the graph as it is.
    sessionSubscription_ = model_.session().observe([this](VaultSession::Change change) {
        if (change == VaultSession::Change::vault) refresh();
    });
    editingSubscription_ = model_.editing().observe([this](EditingSession::Change change) {
        if (change == EditingSession::Change::selectedNote) refresh();
    });
    refresh();
}

// Both observers capture this, so they are cancelled before the sheet's members are destroyed.
GraphSheet::~GraphSheet() {
    sessionSubscription_.cancel();
    editingSubscription_.cancel();
}

GraphSheet* GraphSheet::from(GtkWidget* widget) { return attachedView<GraphSheet>(widget); }

void GraphSheet::refresh() {
    // After a pick, selectGraphNode changes the selected note, which would trigger refresh through
    // the editing observer; closing_ skips that redraw.
    if (closing_) return;
    // The scope picker can be used only while a note is selected.
    gtk_widget_set_sensitive(scope_.widget(), model_.selectedNote().has_value());
    // No placeholder here: without a vault, or in the note scope without a selection, the page
    // shows the empty graph.
    slot_.show(graphIdentityKey(model_.session(), model_.editing(), vaultScope_, showTags_), model_.graphJSON(!vaultScope_, showTags_),
               [this](const std::string& id) { picked(id); });
}

void GraphSheet::picked(const std::string& id) {
    closing_ = true;  // the new selection needs no graph of its own here
    auto close = close_;  // closing destroys the sheet
    selectGraphNode(model_.navigation(), model_.editing(), id);
    if (close) close();
}

SheetContent buildGraphSheet(const SheetContext& context) {
    auto* sheet = attachView(std::make_unique<GraphSheet>(context.model, context.close));
    SheetContent content;
    content.title = "Graph";
    content.content = sheet->root();
    content.defaultWidget = sheet->doneButton();
    content.focus = sheet->doneButton();
    content.width = kMinWidth;
    content.height = kMinHeight;
    return content;
}

}  // namespace welmora
