// The frame's window actions ("win.<name>"): one callback per action, added from one
// `GActionEntry` table, and the one function that sets every enabled state after a model change,
// so an accelerator works exactly while its button is present and enabled. Their accelerators are
// in accelerators.hpp.
#include "app/ui/window_frame.hpp"

#include "app/ui/detail_column.hpp"

#include <adwaita.h>

#include <string>

namespace welmora {

struct WindowFrame::Actions {
    static WindowFrame& frame(gpointer self) { return *static_cast<WindowFrame*>(self); }

    // Each callback has the signature a GActionEntry needs; `self` is the frame, which
    // buildActions hands to GLib as the user data of every entry.
    static void openVault(GSimpleAction*, GVariant*, gpointer self) { frame(self).openVaultPanel(); }
    static void quickOpen(GSimpleAction*, GVariant*, gpointer self) { frame(self).model_.setShowQuickOpen(true); }
    static void newNote(GSimpleAction*, GVariant*, gpointer self) {
        NoteOperations& notes = frame(self).model_.notes();
        // The note is not created here: a name request is posted for the folder the notes
        // currently show, and the model asks for the name from it.
        notes.setNoteNameRequest(NoteNameRequest::create(notes.currentFolder()));
    }
    static void save(GSimpleAction*, GVariant*, gpointer self) {
        AppModel& model = frame(self).model_;
        // The editor's live text is what gets saved, so typing that has not yet reached the stored
        // content is not lost.
        model.editing().save(model.editing().liveContent());
    }
    static void compose(GSimpleAction*, GVariant*, gpointer self) { frame(self).toggleCompose(); }
    // Both "export" and "export-document" land here with an "s" parameter such as "pdf", which
    // runExport opens the save chooser for.
    static void exportNote(GSimpleAction*, GVariant* format, gpointer self) {
        frame(self).runExport(g_variant_get_string(format, nullptr));
    }
    static void largerText(GSimpleAction*, GVariant*, gpointer self) { frame(self).setAppearanceFontSize(1); }
    static void smallerText(GSimpleAction*, GVariant*, gpointer self) { frame(self).setAppearanceFontSize(-1); }
    static void openRecoveredText(GSimpleAction*, GVariant*, gpointer self) { frame(self).openRecoveredText(); }
    // As the window's close button: unsaved text is saved (or asked about) before it goes.
    static void close(GSimpleAction*, GVariant*, gpointer self) { gtk_window_close(frame(self).window_); }

    // Stateful actions: the reading mode, the theme and the two side columns.
    static void reading(GSimpleAction*, GVariant* value, gpointer self) {
        // For a stateful entry GLib calls this with the requested value and leaves the action's
        // state alone; refreshActions sets the state from the model afterwards, so the model stays
        // the one source of the toggle's position.
        const bool reading = g_variant_get_boolean(value);
        frame(self).model_.editing().setReadingPreview(reading);
        // Choosing Edit is choosing to type: the editor takes the keyboard.
        if (!reading) frame(self).detail_->focusEditor();
    }
    static void focusEditor(GSimpleAction*, GVariant*, gpointer self) { frame(self).detail_->focusEditor(); }
    static void theme(GSimpleAction*, GVariant* value, gpointer self) {
        frame(self).setTheme(g_variant_get_string(value, nullptr));
    }
    // The toggles have no parameter type and a boolean state, so GLib's default activation asks
    // for the negated state; e.g. a state of true arrives here as false and hides the inspector.
    // refresh then re-lays the columns and sets the state back from the flag.
    static void toggleInspector(GSimpleAction*, GVariant* value, gpointer self) {
        frame(self).showInspector_ = g_variant_get_boolean(value);
        frame(self).refresh();
    }
    static void toggleSidebar(GSimpleAction*, GVariant* value, gpointer self) {
        frame(self).showSidebar_ = g_variant_get_boolean(value);
        frame(self).refresh();
    }
};

void WindowFrame::buildActions() {
    // Fields in order: name, activate, parameter type, initial state, change-state. Entries with
    // only a change-state callback are the stateful ones; refreshActions looks up each name here,
    // so a name renamed on one side leaves that lookup without an action.
    static const GActionEntry entries[] = {
        {"open-vault", Actions::openVault, nullptr, nullptr, nullptr, {}},
        {"quick-open", Actions::quickOpen, nullptr, nullptr, nullptr, {}},
        {"new-note", Actions::newNote, nullptr, nullptr, nullptr, {}},
        {"save", Actions::save, nullptr, nullptr, nullptr, {}},
        {"compose", Actions::compose, nullptr, nullptr, nullptr, {}},
        {"focus-editor", Actions::focusEditor, nullptr, nullptr, nullptr, {}},
        {"export", Actions::exportNote, "s", nullptr, nullptr, {}},
        {"export-document", Actions::exportNote, "s", nullptr, nullptr, {}},
        {"larger-text", Actions::largerText, nullptr, nullptr, nullptr, {}},
        {"smaller-text", Actions::smallerText, nullptr, nullptr, nullptr, {}},
        {"open-recovered-text", Actions::openRecoveredText, nullptr, nullptr, nullptr, {}},
        {"close", Actions::close, nullptr, nullptr, nullptr, {}},
        {"reading", nullptr, "b", "false", Actions::reading, {}},
        {"theme", nullptr, "s", "'system'", Actions::theme, {}},
        {"toggle-inspector", nullptr, nullptr, "true", Actions::toggleInspector, {}},
        {"toggle-sidebar", nullptr, nullptr, "true", Actions::toggleSidebar, {}},
    };
    // `this` becomes every callback's `self`; the actions belong to the window's own action map,
    // which is what makes them "win.<name>".
    g_action_map_add_action_entries(G_ACTION_MAP(window_), entries, G_N_ELEMENTS(entries), this);
}

namespace {

GSimpleAction* lookup(GtkWindow* window, const char* name) {
    // G_SIMPLE_ACTION assumes the name was added by buildActions; every name refreshActions passes
    // is in the entries table.
    return G_SIMPLE_ACTION(g_action_map_lookup_action(G_ACTION_MAP(window), name));
}

void setEnabled(GtkWindow* window, const char* name, bool enabled) {
    g_simple_action_set_enabled(lookup(window, name), enabled);
}

}  // namespace

// The font-size limits match bumpedFontSize's range: at 24 only smaller-text is enabled, at 12
// only larger-text, and at 16 both.
void WindowFrame::refreshActions() {
    const bool hasVault = model_.vault() != nullptr;
    const bool hasNote = model_.selectedNote().has_value();
    const double size = model_.appearance().appearance().fontSize;

    setEnabled(window_, "open-vault", true);
    setEnabled(window_, "close", true);
    setEnabled(window_, "quick-open", hasVault);
    setEnabled(window_, "new-note", hasVault);
    // Save is enabled only while the editing store holds unsaved changes, so its accelerator does
    // nothing on a clean note.
    setEnabled(window_, "save", model_.editing().isDirty());
    setEnabled(window_, "compose", hasVault);
    setEnabled(window_, "reading", hasNote);
    setEnabled(window_, "focus-editor", hasNote);
    setEnabled(window_, "export", hasNote);
    // A document export also needs pandoc_, which updatePandoc asks again each time the export
    // menu opens.
    setEnabled(window_, "export-document", hasNote && pandoc_);
    setEnabled(window_, "larger-text", size < 24);
    setEnabled(window_, "smaller-text", size > 12);
    setEnabled(window_, "open-recovered-text", model_.recoveredTextFile().has_value());
    g_simple_action_set_state(lookup(window_, "reading"), g_variant_new_boolean(model_.editing().isReadingPreview()));
    // toString's result is copied into a std::string for a terminated c_str();
    // g_variant_new_string copies it, so the temporary may end with the statement.
    g_simple_action_set_state(lookup(window_, "theme"), g_variant_new_string(std::string(toString(model_.appearance().appearance().theme)).c_str()));
    g_simple_action_set_state(lookup(window_, "toggle-inspector"), g_variant_new_boolean(showInspector_));
    g_simple_action_set_state(lookup(window_, "toggle-sidebar"), g_variant_new_boolean(showSidebar_));
}

}  // namespace welmora
