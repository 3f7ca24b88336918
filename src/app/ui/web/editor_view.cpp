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

struct EditorView::Signals {
    static void message(WebKitUserContentManager*, JSCValue* value, gpointer data) {
        auto* self = static_cast<EditorView*>(data);
        if (!self->ownLoads_.current() || !self->loadedNote_) return;
        char* text = jsc_value_to_json(value, 0);
        nlohmann::json body = nlohmann::json::parse(text ? text : "null", nullptr, false);
        g_free(text);
        if (!body.is_object()) return;
        auto type = body.find("type");
        if (type == body.end() || !type->is_string()) return;
        const Note note = *self->loadedNote_;  // a callback may update the view
        const Callbacks callbacks = self->current_.callbacks;
        const std::string& kind = type->get_ref<const std::string&>();
        // Text the page sent before the text handed to it in place arrived is out of date.
        if (kind == "change" || kind == "save") {
            auto version = body.find("version");
            const std::int64_t sent = version != body.end() && version->is_number_integer() ? version->get<std::int64_t>() : 0;
            if (sent != self->textVersion_) return;
        }
        if (kind == "focus") self->pageFocused_ = true;
        if (kind == "blur") self->pageFocused_ = false;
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

    static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
        auto* self = static_cast<EditorView*>(data);
        bool allow = type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE;
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            allow = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_OTHER &&
                    self->ownLoads_.claim(uri ? uri : "");
        }
        if (allow)
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static void loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<EditorView*>(data);
        if (event == WEBKIT_LOAD_STARTED) self->ownLoads_.started();
        if (event == WEBKIT_LOAD_COMMITTED) self->ownLoads_.committed();
    }
};

std::string EditorView::loadKey(const std::optional<Note>& note, std::int64_t reloadToken) {
    return (note ? note->id() : std::string()) + "#" + std::to_string(reloadToken);
}

EditorView::EditorView() {
    content_ = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content_, "editor", nullptr);
    g_signal_connect(content_, "script-message-received::editor", G_CALLBACK(Signals::message), this);
    view_ = newHostedWebView(content_);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(Signals::decidePolicy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(Signals::loadChanged), this);
}

EditorView::~EditorView() {
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(content_, this);
    g_object_unref(view_);
    g_object_unref(content_);
}

GtkWidget* EditorView::widget() const { return GTK_WIDGET(view_); }

void EditorView::update(Input input) {
    current_ = std::move(input);
    std::string key = loadKey(current_.note, current_.reloadToken);
    if (loadedKey_ == key) return;
    if (current_.inPlace && current_.note && loadedNote_ && current_.note->id() == loadedNote_->id() &&
        current_.appearance == loadedAppearance_ && ownLoads_.current()) {
        loadedKey_ = key;
        ++textVersion_;
        const std::string script = "window.welmoraSetContent(" + jsonForScript(nlohmann::json(current_.content)) + ", " +
                                   std::to_string(textVersion_) + ")";
        webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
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
    std::string page = EditorPage::render(current_.content, current_.noteNames, current_.tags, current_.appearance);
    ownLoads_.requested(documentAddress(""));
    webkit_web_view_load_html(view_, page.c_str(), nullptr);
}

}  // namespace welmora
