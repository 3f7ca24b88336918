#include "app/ui/web/editor_view.hpp"

#include "kit/pages/editor_page.hpp"
#include "kit/support/json_script.hpp"

#include <glib.h>
#include <webkit/webkit.h>

#include <nlohmann/json.hpp>

namespace welmora {

namespace {

// The string under `key`, or "" when it is missing or not a string.
std::string stringAt(const nlohmann::json& body, const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void EditorView::onMessage(JSCValue* value) {
    if (!loadedNote_) return;
    char* text = jsc_value_to_json(value, 0);
    nlohmann::json body = nlohmann::json::parse(text ? text : "null", nullptr, false);
    g_free(text);
    if (!body.is_object()) return;
    auto type = body.find("type");
    if (type == body.end() || !type->is_string()) return;
    const Note note = *loadedNote_;  // a callback may update the view
    const Callbacks callbacks = current_.callbacks;
    const std::string& kind = type->get_ref<const std::string&>();
    // Text the page sent before the text handed to it in place arrived is out of date.
    if (kind == "change" || kind == "save") {
        auto version = body.find("version");
        const std::int64_t sent = version != body.end() && version->is_number_integer() ? version->get<std::int64_t>() : 0;
        if (sent != textVersion_) return;
    }
    if (kind == "focus") pageFocused_ = true;
    if (kind == "blur") pageFocused_ = false;
    if (kind == "change") {
        if (callbacks.onChange) callbacks.onChange(note, stringAt(body, "content"));
    } else if (kind == "save") {
        if (callbacks.onSave) callbacks.onSave(note, stringAt(body, "content"));
    } else if (kind == "focus") {
        if (callbacks.onFocus) callbacks.onFocus(note);
    } else if (kind == "blur") {
        if (callbacks.onBlur) callbacks.onBlur(note);
    } else if (kind == "wikilink") {
        if (callbacks.onWikilink) callbacks.onWikilink(note, stringAt(body, "target"));
    }
}

std::string EditorView::loadKey(const std::optional<Note>& note, std::int64_t reloadToken) {
    return (note ? note->id() : std::string()) + "#" + std::to_string(reloadToken);
}

EditorView::EditorView() {
    // Every navigation but the editor's own page loads is refused: a dropped file, back and
    // forward, reload, links, forms and new windows.
    host_.addMessageHandler("editor", [this](JSCValue* body) { onMessage(body); });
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
        ++textVersion_;
        const std::string script = "window.welmoraSetContent(" + jsonForScript(nlohmann::json(current_.content)) + ", " +
                                   std::to_string(textVersion_) + ")";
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
    textVersion_ = 0;
    loadedKey_ = key;
    loadedNote_ = current_.note;
    loadedAppearance_ = current_.appearance;
    loadedNotice_ = current_.readOnlyNotice;
    std::string page = EditorPage::render(current_.content, current_.noteNames, current_.tags, current_.appearance,
                                          current_.readOnlyNotice);
    host_.loadHTML(page);
}

}  // namespace welmora
