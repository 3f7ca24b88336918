#include "app/ui/web/editor_view.hpp"

#include "app/ui/web/asset_scheme.hpp"
#include "kit/pages/editor_page.hpp"
#include "kit/support/json_script.hpp"

#include <glib.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <utility>

namespace welmora {

namespace {

// The string under `key`, or "" when it is missing or not a string.
std::string stringAt(const nlohmann::json& body, const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void EditorView::onMessage(JSCValue* value) {
    char* text = jsc_value_to_json(value, 0);
    nlohmann::json body = nlohmann::json::parse(text ? text : "null", nullptr, false);
    g_free(text);
    if (!body.is_object()) return;
    auto type = body.find("type");
    if (type == body.end() || !type->is_string()) return;
    if (*type == "drawn") {
        cover_.drawn(loadedNote_ ? loadedNote_->id() : std::string());
        return;
    }
    if (!loadedNote_) return;
    const Note note = *loadedNote_;  // a callback may update the view
    const Callbacks callbacks = current_.callbacks;
    const std::string& kind = type->get_ref<const std::string&>();
    // The token of the text a change or a save was typed on (0, the oldest, when it says none).
    auto version = body.find("version");
    const std::int64_t basedOn = version != body.end() && version->is_number_integer() ? version->get<std::int64_t>() : 0;
    if (kind == "focus") pageFocused_ = true;
    if (kind == "blur") pageFocused_ = false;
    if (kind == "change") {
        if (callbacks.onChange) callbacks.onChange(note, stringAt(body, "content"), basedOn);
    } else if (kind == "save") {
        if (callbacks.onSave) callbacks.onSave(note, stringAt(body, "content"), basedOn);
    } else if (kind == "focus") {
        if (callbacks.onFocus) callbacks.onFocus(note);
    } else if (kind == "blur") {
        if (callbacks.onBlur) callbacks.onBlur(note);
    } else if (kind == "wikilink") {
        if (callbacks.onWikilink) callbacks.onWikilink(note, stringAt(body, "target"));
    } else if (kind == "notes") {
        // The names go to the page only when it asks (at its first "[["): made into every page,
        // the names of a large vault cost each note's opening a second.
        host_.evaluate("window.WelmoraEditor.setNotes(" + jsonForScript(nlohmann::json(current_.noteNames)) + ")");
    } else if (kind == "place") {
        auto number = [&](const char* key) -> std::int64_t {
            auto it = body.find(key);
            return it != body.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
        };
        places_[note.id()] = {.anchor = std::max<std::int64_t>(0, number("anchor")),
                              .head = std::max<std::int64_t>(0, number("head")),
                              .top = std::max<std::int64_t>(0, number("top")),
                              .offset = number("offset")};
    }
}

std::string EditorView::loadKey(const std::optional<Note>& note, std::int64_t reloadToken) {
    return (note ? note->id() : std::string()) + "#" + std::to_string(reloadToken);
}

EditorView::EditorView() {
    // Every navigation but the editor's own page loads is refused: a dropped file, back and
    // forward, reload, links, forms and new windows.
    host_.addMessageHandler("editor", [this](JSCValue* body) { onMessage(body); });
    host_.setLoadObserver([this](PageLoadEvent event) {
        if (event == PageLoadEvent::finished && underWay_) std::exchange(underWay_, nullptr)();
        if (event != PageLoadEvent::finished || !host_.current()) return;
        pageReady_ = true;
        if (!focusWanted_) return;
        if (loadedNote_ && loadedNote_->id() == *focusWanted_) {
            applyFocus();
        } else {
            focusWanted_.reset();
        }
    });
}

EditorView::~EditorView() = default;

GtkWidget* EditorView::widget() const { return host_.widget(); }

void EditorView::update(Input input) {
    current_ = std::move(input);
    std::string key = loadKey(current_.note, current_.reloadToken);
    if (loadedKey_ == key) return;
    if (current_.inPlace && current_.note && loadedNote_ && current_.note->id() == loadedNote_->id() &&
        current_.appearance == loadedAppearance_ && current_.readOnlyNotice == loadedNotice_ && host_.current()) {
        loadedKey_ = key;
        const std::string script = "window.welmoraSetContent(" + jsonForScript(nlohmann::json(current_.content)) + ", " +
                                   std::to_string(current_.reloadToken) + ")";
        host_.evaluate(script);
        return;
    }
    // The page that goes takes the keyboard with it.
    if (pageFocused_ && loadedNote_ && current_.callbacks.onBlur) {
        pageFocused_ = false;
        const Note left = *loadedNote_;
        current_.callbacks.onBlur(left);
    }
    pageFocused_ = false;
    pageReady_ = false;
    // The page of another note stays out of sight until the new one has drawn: the window's title
    // names the new note from its next frame, and must never stand over the other note's text.
    // A reload of the note on show keeps its text in sight; a page without text hides nothing.
    cover_.loading(current_.note ? current_.note->id() : std::string());
    loadedKey_ = key;
    loadedNote_ = current_.note;
    loadedAppearance_ = current_.appearance;
    loadedNotice_ = current_.readOnlyNotice;
    std::string page = EditorPage::render(current_.content, {}, current_.tags, current_.appearance,
                                          current_.readOnlyNotice, current_.reloadToken,
                                          current_.note ? placeOf(current_.note->id()) : std::nullopt);
    host_.loadHTML(page);
}

void EditorView::whenPageUnderWay(std::function<void()> fn) {
    // Whichever comes first calls `fn`; the other finds it gone.
    auto once = std::make_shared<std::function<void()>>(std::move(fn));
    underWay_ = [once] {
        if (!*once) return;
        auto call = std::move(*once);
        *once = nullptr;
        call();
    };
    afterNextAnswerTo(WEBKIT_WEB_VIEW(widget()), underWay_);
}

void EditorView::focus(const std::string& noteId) { wantFocus(noteId, false); }

void EditorView::focusAtEnd(const std::string& noteId) { wantFocus(noteId, true); }

void EditorView::wantFocus(const std::string& noteId, bool atEnd) {
    // A request for the same note that is still waiting keeps asking for the end.
    focusAtEnd_ = atEnd || (focusWanted_ == noteId && focusAtEnd_);
    focusWanted_ = noteId;
    if (pageReady_ && loadedNote_ && loadedNote_->id() == noteId) applyFocus();
}

std::optional<EditorPage::Place> EditorView::placeOf(const std::string& noteId) const {
    auto it = places_.find(noteId);
    if (it == places_.end()) return std::nullopt;
    return it->second;
}

namespace {

// Whether a window other than `own` has the keyboard or is about to: a window that is active,
// or a sheet or dialog of `own` on screen (it may not have been made active yet).
bool anotherWindowActive(GtkRoot* own) {
    GList* windows = gtk_window_list_toplevels();
    bool active = false;
    for (GList* w = windows; w && !active; w = w->next) {
        if (w->data == static_cast<gpointer>(own)) continue;
        GtkWindow* window = GTK_WINDOW(w->data);
        active = gtk_window_is_active(window) ||
                 (own && gtk_window_get_transient_for(window) == GTK_WINDOW(own) && gtk_widget_get_visible(GTK_WIDGET(window)));
    }
    g_list_free(windows);
    return active;
}

}  // namespace

void EditorView::applyFocus() {
    // While another window has the keyboard (a sheet still closing, or one opened since), the
    // page waits for it to let go: focusing the page now would pull the keyboard away from it.
    if (anotherWindowActive(gtk_widget_get_root(widget()))) {
        if (!focusRetry_.pending())
            focusRetry_.every(std::chrono::milliseconds(50), [this] {
                if (anotherWindowActive(gtk_widget_get_root(widget()))) return true;
                focusRetry_.cancel();
                if (focusWanted_ && pageReady_ && loadedNote_ && loadedNote_->id() == *focusWanted_) applyFocus();
                return false;
            });
        return;
    }
    focusWanted_.reset();
    // The window's keyboard goes to the web view, and the page's to the editor's text.
    gtk_widget_grab_focus(widget());
    host_.evaluate(std::exchange(focusAtEnd_, false) ? "window.WelmoraEditor.focusEnd()" : "window.WelmoraEditor.focus()");
}

}  // namespace welmora
