#pragma once
// The middle column of the main window: the selected note in the reader or the editor, the
// conflict banner above the editor (pushing its text down), and the status bar of counts; while
// a vault is being opened and no note is shown yet, its name with a spinner; without a selected
// note, the empty state that offers the example vault, a new vault or an existing one.
#include "app/model/appearance_store.hpp"
#include "app/model/editing_session.hpp"
#include "app/model/vault_session.hpp"
#include "app/ui/view_binding.hpp"
#include "app/ui/web/editor_view.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

typedef struct _GtkWidget GtkWidget;

namespace welmora {

class Layout;

// The status bar's texts for the counts: "1234 words", "7000 characters", and "~7 min read"
// ("" when there is no reading time, that is for a text without words).
struct StatusTexts {
    std::string words;
    std::string characters;
    std::string readingTime;
    friend bool operator==(const StatusTexts&, const StatusTexts&) = default;
};
StatusTexts statusTexts(const DocStats& stats);

class DetailColumn {
public:
    // What the column shows and where its empty state's buttons lead: `openExample` opens the
    // example vault, `createVault` runs the chooser of "Create a New Vault…".
    struct Sources {
        EditingSession& editing;
        AppearanceStore& appearance;
        VaultSession& session;
        std::function<void()> openExample;
        std::function<void()> createVault;
        // The editor, when its first page was started before the window (startEditor); else
        // the column makes it.
        std::unique_ptr<EditorView> editor{};
    };
    // Makes the editor and starts loading its first page, drawn from the editing session and the
    // appearance as the column draws it. That first load starts the web engine's processes,
    // which take longer to start up than the window takes to be made: made before the window,
    // they start sooner. The column's handlers are given to it when the column takes it.
    static std::unique_ptr<EditorView> startEditor(EditingSession& editing, AppearanceStore& appearance);
    // Takes its widgets from the window's `layout` (main_window.ui); `reader` is the reader's
    // widget (kept alive by its owner). Given to its root with attachView, the column goes with
    // its widget.
    DetailColumn(Sources sources, const Layout& layout, GtkWidget* reader);

    // `fn` is called once, after the first frame that shows an editor page of a note.
    void onEditorPainted(std::function<void()> fn) { editorPainted_ = std::move(fn); }
    // `fn` is called once, when the editor's page no longer waits for the main thread to start
    // (EditorView::whenPageUnderWay).
    void whenEditorUnderWay(std::function<void()> fn) { editor_->whenPageUnderWay(std::move(fn)); }
    ~DetailColumn();
    DetailColumn(const DetailColumn&) = delete;
    DetailColumn& operator=(const DetailColumn&) = delete;

    GtkWidget* widget() const { return stack_; }
    GtkWidget* root() const { return stack_; }

    // What the column shows now: "empty", "opening" or "note"; and in the note area "reader" or
    // "editor".
    std::string page() const;
    std::string noteArea() const;
    bool bannerShown() const;
    // The editor's web view, made with the column, and the editor.
    GtkWidget* editorWidget() const { return editor_->widget(); }
    const EditorView& editor() const { return *editor_; }
    GtkWidget* readerWidget() const { return reader_; }
    GtkWidget* bannerWidget() const { return banner_; }
    GtkWidget* emptyState() const { return empty_; }
    GtkWidget* openingState() const { return opening_; }
    // The opening state's title: "Opening “<vault>”…".
    std::string openingTitle() const;
    // The opening state's count of notes read ("Read 1200 of 100000 notes"); "" while none shows.
    std::string openingProgressText() const;
    StatusTexts shownStatus() const;

    // The editor takes the keyboard, its caret where it stands (where the page of a note opens:
    // EditorView), once it shows the note `noteId` (the selected note when absent). Nothing while
    // the reader is shown.
    void focusEditor(const std::optional<std::string>& noteId = std::nullopt);
    // As focusEditor, with the caret at the end of the text (a new note, to be written on).
    void focusEditorAtEnd(const std::string& noteId);

private:
    void show();
    // Shows how far the reading of the vault being opened has come.
    void showProgress();
    void feedEditor();
    void makeEditor(std::unique_ptr<EditorView> started);
    // The editor's page load events: the first page of a note that has loaded is painted next.
    void editorLoadChanged(WebKitWebView* view, WebKitLoadEvent event);

    // The open note and its editor are the editing session's; the editor page is drawn with the
    // appearance; the vault session tells which vault is being opened.
    EditingSession& editing_;
    AppearanceStore& appearance_;
    VaultSession& session_;
    std::function<void()> openExample_;
    std::function<void()> createVault_;
    GtkWidget* reader_;
    std::function<void()> editorPainted_;
    std::unique_ptr<EditorView> editor_;
    GtkWidget* stack_ = nullptr;
    GtkWidget* empty_ = nullptr;
    GtkWidget* opening_ = nullptr;
    GtkWidget* openingSpinner_ = nullptr;
    GtkWidget* openingTitle_ = nullptr;
    GtkWidget* openingPath_ = nullptr;
    GtkWidget* openingProgress_ = nullptr;
    ViewSource progressTimer_;  // while the opening state shows: its progress is read again
    GtkWidget* noteStack_ = nullptr;
    GtkWidget* banner_ = nullptr;
    GtkWidget* words_ = nullptr;
    GtkWidget* characters_ = nullptr;
    GtkWidget* readingSeparator_ = nullptr;
    GtkWidget* readingTime_ = nullptr;
    Subscription editingSubscription_;
    Subscription appearanceSubscription_;
    Subscription sessionSubscription_;
    ViewSignals signals_;
};

}  // namespace welmora
