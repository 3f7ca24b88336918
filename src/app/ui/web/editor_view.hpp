#pragma once
// The editor: a web view showing the editor page for the note being edited.
//
//   EditorView editor;                       // once; put editor.widget() in the window
//   editor.update({.note = model.selectedNote(), .reloadToken = model.editorReloadToken(),
//                  .content = model.editorContent(), .noteNames = model.editorNoteNames(),
//                  .tags = model.editorTags(), .appearance = model.appearance(),
//                  .callbacks = {.onChange = [&](const Note& n, const std::string& t, std::int64_t basedOn) {
//                                    model.onEditorChange(n, t, basedOn); }, ...}});
//
// A fresh page is loaded only when the note or the reload token changed (the load key); new text,
// tags or appearance alone wait for the next load. The note names go to a page when it first
// asks for them (at the first "[[" typed), as they are then. A new token marked `inPlace` for the
// note whose page is on show, in the same appearance, hands that page the text instead: the caret,
// the scroll and the keyboard stay. A change or a save names the token of the text it was typed
// on (a fresh page's, or the last handed to it in place), so that what the page said before the
// text arrived can be told apart by the owner. A fresh page of a note opens where its caret and
// view were when a page of that note was last shown by this view (its first frame drawn there),
// else at the top of its text. While a fresh page of another note than the one drawn last loads,
// the view is transparent (blank) until that page has drawn its first frame, its load failed or
// its web process ended: a note's title never shows over another note's text. A fresh page that
// replaces one holding the keyboard reports that page's blur first. Typing never reloads the page. Each
// callback names the note the page it came from was loaded for, so the owner can drop what a
// page of another note says; messages sent while a newer page is loading are dropped, and a page
// loaded without a note reports nothing. After its own loads the view refuses every navigation
// (a dropped file, back and forward, reload, links, forms, new windows) and its context menu
// offers none. Main thread only.
#include "app/ui/view_binding.hpp"
#include "app/ui/web/first_frame_cover.hpp"
#include "app/ui/web/hosted_web_view.hpp"
#include "kit/pages/appearance.hpp"
#include "kit/pages/editor_page.hpp"
#include "kit/vault/note.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace welmora {

class EditorView {
public:
    // Each callback names the note its page was loaded for; each is optional.
    struct Callbacks {
        // The editor's whole text, after each change, and the reload token of the text it was
        // typed on.
        std::function<void(const Note& loadedFor, const std::string& text, std::int64_t basedOn)> onChange{};
        // The page asks to save this text (typed on the text of that token).
        std::function<void(const Note& loadedFor, const std::string& text, std::int64_t basedOn)> onSave{};
        std::function<void(const Note& loadedFor)> onFocus{};
        std::function<void(const Note& loadedFor)> onBlur{};
        // The page asks to follow the wikilink with this target.
        std::function<void(const Note& loadedFor, const std::string& target)> onWikilink{};
    };

    struct Input {
        std::optional<Note> note{};              // the note being edited
        std::int64_t reloadToken = 0;            // a new value loads a fresh page
        std::string content{};                   // the text a fresh page starts with
        std::vector<std::string> noteNames{};    // offered when completing a wikilink
        std::vector<std::string> tags{};         // offered when completing a tag
        std::optional<Appearance> appearance{};  // sizes and font of the text
        Callbacks callbacks{};                   // replace the previous ones at once
        bool inPlace = false;                    // a new token may refresh the page on show
        // Shown above a page that takes no typing: the note cannot be edited (not UTF-8 text).
        std::optional<std::string> readOnlyNotice{};
    };

    // The note's id ("" without a note), "#", the token in decimal: "Projects/Plan.md#3", "#0".
    static std::string loadKey(const std::optional<Note>& note, std::int64_t reloadToken);

    EditorView();
    ~EditorView();
    EditorView(const EditorView&) = delete;
    EditorView& operator=(const EditorView&) = delete;

    // The web view (a WebKitWebView); the editor keeps a reference for its own life.
    GtkWidget* widget() const;

    void update(Input input);

    // Gives the page the keyboard, its caret where it stands, once the page of the note `noteId`
    // is the one loaded: at once when it is, else when it has loaded. A page of another note that
    // finishes loading first drops the request.
    void focus(const std::string& noteId);
    // As focus, with the caret moved to the end of the text and scrolled to (a new note).
    void focusAtEnd(const std::string& noteId);

    // Where the caret and view of the note `noteId` stood when its page last said so; none when
    // no page of it has.
    std::optional<EditorPage::Place> placeOf(const std::string& noteId) const;

    // Calls `fn` once, as soon as the page loading now (or the next one) no longer waits for this
    // thread to start: the resource folder has answered its first request (the editor's script),
    // or its load has ended. A later call replaces a `fn` not yet called.
    void whenPageUnderWay(std::function<void()> fn);

private:
    // Focuses the page the request waits for, once no other window has the keyboard.
    void applyFocus();
    void wantFocus(const std::string& noteId, bool atEnd);

    // A message of the editor page: its text changed or is to be saved, it took or lost the
    // keyboard, or it follows a wikilink.
    void onMessage(JSCValue* body);

    HostedWebView host_;
    Input current_;
    std::optional<std::string> loadedKey_;
    std::optional<Note> loadedNote_;  // the note of the page last asked for
    std::optional<Appearance> loadedAppearance_;
    std::optional<std::string> loadedNotice_;
    bool pageFocused_ = false;      // the page said it has the keyboard
    bool pageReady_ = false;        // the page last asked for has finished loading
    std::optional<std::string> focusWanted_;  // the note whose page is to take the keyboard
    bool focusAtEnd_ = false;                 // ... with the caret at the end of its text
    // Each note's place, as its pages last told it (an entry for each note shown).
    std::unordered_map<std::string, EditorPage::Place> places_;
    ViewSource focusRetry_;                     // the timer waiting for another window to let go
    std::function<void()> underWay_;            // whenPageUnderWay's, until called
    FirstFrameCover cover_{host_.widget()};  // blank while another note's page loads
};

}  // namespace welmora
