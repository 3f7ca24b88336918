#include "app/ui/sheets/note_name_sheet.hpp"

#include "app/model/note_operations.hpp"
#include "app/ui/view_binding.hpp"
#include "kit/support/text.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <utility>

namespace welmora {

namespace {

constexpr int kWidth = 360;

// The sheet's state: the request it answers and its widgets. It lives as long as the sheet's
// content widget.
class NoteNameSheet {
public:
    NoteNameSheet(NoteOperations& notes, NoteNameRequest request, std::function<void()> close)
        : notes_(notes), request_(std::move(request)), close_(std::move(close)) {
        build();
    }

    NoteNameSheet(const NoteNameSheet&) = delete;
    NoteNameSheet& operator=(const NoteNameSheet&) = delete;

    GtkWidget* root() const { return root_; }
    GtkWidget* entry() const { return entry_; }
    GtkWidget* confirm() const { return confirm_; }

private:
    void build() {
        const bool rename = !request_.isCreate();
        root_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 14);
        gtk_widget_set_margin_start(root_, 20);
        gtk_widget_set_margin_end(root_, 20);
        gtk_widget_set_margin_top(root_, 20);
        gtk_widget_set_margin_bottom(root_, 20);

        GtkWidget* title = gtk_label_new(rename ? "Rename Note" : "New Note");
        gtk_widget_add_css_class(title, "heading");
        gtk_label_set_xalign(GTK_LABEL(title), 0);
        gtk_box_append(GTK_BOX(root_), title);

        entry_ = gtk_entry_new();
        gtk_entry_set_placeholder_text(GTK_ENTRY(entry_), "Note name");
        // Read by its purpose, not as a bare text field.
        gtk_accessible_update_property(GTK_ACCESSIBLE(entry_), GTK_ACCESSIBLE_PROPERTY_LABEL, "Note name", -1);
        if (rename) gtk_editable_set_text(GTK_EDITABLE(entry_), request_.note()->name().c_str());
        // Return in the field submits; a blank name does nothing.
        signals_.connect(entry_, "activate", [this] { commit(); });
        signals_.connect(entry_, "changed", [this] { updateConfirm(); });
        gtk_box_append(GTK_BOX(root_), entry_);

        // The folder is data: shown as plain text.
        GtkWidget* caption = gtk_label_new(("In " + noteNameFolderLabel(request_)).c_str());
        gtk_widget_add_css_class(caption, "caption");
        gtk_widget_add_css_class(caption, "dim-label");
        gtk_label_set_xalign(GTK_LABEL(caption), 0);
        gtk_label_set_ellipsize(GTK_LABEL(caption), PANGO_ELLIPSIZE_MIDDLE);
        gtk_box_append(GTK_BOX(root_), caption);

        GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
        gtk_widget_set_halign(buttons, GTK_ALIGN_END);
        GtkWidget* cancel = gtk_button_new_with_label("Cancel");
        signals_.connect(cancel, "clicked", [this] {
            auto close = close_;  // closing destroys this object
            close();
        });
        gtk_box_append(GTK_BOX(buttons), cancel);
        confirm_ = gtk_button_new_with_label(rename ? "Rename" : "Create");
        gtk_widget_add_css_class(confirm_, "suggested-action");
        signals_.connect(confirm_, "clicked", [this] { commit(); });
        gtk_box_append(GTK_BOX(buttons), confirm_);
        gtk_box_append(GTK_BOX(root_), buttons);
        updateConfirm();
    }

    std::string name() const { return gtk_editable_get_text(GTK_EDITABLE(entry_)); }

    void updateConfirm() { gtk_widget_set_sensitive(confirm_, !text::trim(name()).empty()); }

    // Hands the trimmed name to the note operations and closes the sheet; a blank name keeps it open.
    void commit() {
        const std::string trimmed = text::trimWhitespace(name());
        if (trimmed.empty()) return;
        // Closing the sheet destroys this object: keep what is needed afterwards.
        NoteOperations& notes = notes_;
        const NoteNameRequest request = request_;
        close_();
        if (const Note* note = request.note()) {
            notes.renameNote(*note, trimmed);
        } else {
            notes.newNote(trimmed, request.folder());
        }
    }

    NoteOperations& notes_;
    NoteNameRequest request_;
    std::function<void()> close_;
    ViewSignals signals_;
    GtkWidget* root_ = nullptr;
    GtkWidget* entry_ = nullptr;
    GtkWidget* confirm_ = nullptr;
};

}  // namespace

std::string noteNameFolderLabel(const NoteNameRequest& request) {
    const std::string folder = request.note() ? request.note()->folder() : request.folder();
    return folder.empty() ? "vault root" : folder;
}

SheetContent buildNoteNameSheet(const SheetContext& context) {
    SheetContent sheet;
    // The request can be gone by the time the sheet is built; then there is nothing to name.
    NoteOperations& notes = context.notes;
    if (!notes.noteNameRequest()) return sheet;
    sheet.title = notes.noteNameRequest()->isCreate() ? "New Note" : "Rename Note";
    auto* view = attachView(std::make_unique<NoteNameSheet>(notes, *notes.noteNameRequest(), context.close));
    sheet.content = view->root();
    sheet.defaultWidget = view->confirm();
    sheet.focus = view->entry();
    sheet.width = kWidth;
    return sheet;
}

}  // namespace welmora
