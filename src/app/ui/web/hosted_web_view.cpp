/*
 * Builds the web views the editor and graph sit on and keeps each to the pages its owner loads.
 * newHostedWebView makes a view on the default context with the asset scheme registered, developer
 * extras, file-URL access and automatic window opening off, and navigation entries stripped from
 * its context menu. HostedWebView owns that view and its content manager: loadHTML records each
 * address it asks for in ownLoads_, and decidePolicy lets a navigation through when it claims such
 * a record, else asks the owner's policy, never for a new window. Script messages reach their
 * handlers only while ownLoads_ reports current(), and every callback is called through a copy.
 */
#include "app/ui/web/hosted_web_view.hpp"

#include "app/ui/web/asset_scheme.hpp"

#include <glib.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <vector>

namespace welmora {

namespace {

// Connected to every view newHostedWebView makes, so each context menu passes through
// removeNavigationItems first.
gboolean onContextMenu(WebKitWebView*, WebKitContextMenu* menu, WebKitHitTestResult*, gpointer) {
    removeNavigationItems(menu);
    return FALSE;  // show what is left
}

// Percent-decodes an address so escaped and plain spellings compare equal; when glib cannot decode
// it (it returns null), the address is compared as written.
std::string decoded(std::string_view address) {
    char* plain = g_uri_unescape_string(std::string(address).c_str(), nullptr);
    if (!plain) return std::string(address);
    std::string result = plain;
    g_free(plain);
    return result;
}

}  // namespace

// The view is sunk so that the caller holds a full reference, released by g_object_unref in
// ~HostedWebView; the view keeps its own reference to the settings, so ours is dropped at once.
WebKitWebView* newHostedWebView(WebKitUserContentManager* content) {
    registerAssetScheme();
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_context_get_default(),
                                              "user-content-manager", content, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_ref_sink(view);
    g_signal_connect(view, "context-menu", G_CALLBACK(onContextMenu), nullptr);
    return view;
}

void removeNavigationItems(WebKitContextMenu* menu) {
    static constexpr WebKitContextMenuAction removed[] = {
        WEBKIT_CONTEXT_MENU_ACTION_GO_BACK,
        WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
        WEBKIT_CONTEXT_MENU_ACTION_STOP,
        WEBKIT_CONTEXT_MENU_ACTION_RELOAD,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK,
        WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW,
    };
    // Items to drop are gathered first and removed afterwards, so the item list being walked is
    // not changed under the loop.
    std::vector<WebKitContextMenuItem*> drop;
    for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
        if (std::ranges::find(removed, webkit_context_menu_item_get_stock_action(item)) != std::end(removed))
            drop.push_back(item);
    }
    for (auto* item : drop) webkit_context_menu_remove(menu, item);
    // A separator left first, last or beside another separates nothing.
    auto separatorAt = [&](guint i) {
        WebKitContextMenuItem* item = webkit_context_menu_get_item_at_position(menu, i);
        return item && webkit_context_menu_item_is_separator(item);
    };
    // The count is read again on each pass because removals shrink the menu, and i stays put after
    // a removal because the next item moves into it: [Copy, sep, sep, Paste, sep] becomes [Copy,
    // sep, Paste].
    for (guint i = 0; i < webkit_context_menu_get_n_items(menu);) {
        bool strayed = separatorAt(i) && (i == 0 || i + 1 == webkit_context_menu_get_n_items(menu) || separatorAt(i + 1));
        if (strayed)
            webkit_context_menu_remove(menu, webkit_context_menu_get_item_at_position(menu, i));
        else
            ++i;
    }
}

// A page loaded without a base URI has the address about:blank, so that is the address recorded
// for it and later claimed.
std::string documentAddress(std::string_view baseURI) {
    return baseURI.empty() ? std::string("about:blank") : std::string(baseURI);
}

// Used by OwnLoads::claim to match a recorded address against the URI WebKit reports, which may be
// escaped differently.
bool sameAddress(std::string_view a, std::string_view b) { return decoded(a) == decoded(b); }

void HostedWebView::Handler::received(WebKitUserContentManager*, JSCValue* value) {
    // Messages sent while ownLoads_ does not report current() are dropped.
    if (!host->ownLoads_.current()) return;
    // A copy: the handler may replace the page or the view.
    MessageHandler copy = handle;
    copy(value);
}

// Responses are always allowed; navigations and new windows are refused unless claimed or allowed
// by the policy; any other decision type is refused. Returning TRUE tells WebKit the decision has
// been made here.
gboolean HostedWebView::decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    bool allow = type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const WebKitNavigationType kind = webkit_navigation_action_get_navigation_type(action);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        PageNavigation navigation{uri ? uri : "", kind == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED,
                                  kind == WEBKIT_NAVIGATION_TYPE_OTHER,
                                  type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION};
        // loadHTML(html) records about:blank, so WebKit's "other" navigation to about:blank claims
        // it and is allowed; a link clicked to the same address is not "other" and goes to the
        // policy.
        if (!navigation.newWindow && navigation.other && ownLoads_.claim(navigation.uri)) {
            allow = true;
        } else if (policy_) {
            // A copy: the policy may replace the page or the view.
            NavigationPolicy policy = policy_;
            allow = policy(navigation) && !navigation.newWindow;
        }
    }
    if (allow)
        webkit_policy_decision_use(decision);
    else
        webkit_policy_decision_ignore(decision);
    return TRUE;
}

void HostedWebView::loadChanged(WebKitWebView*, WebKitLoadEvent event) {
    PageLoadEvent seen = PageLoadEvent::started;
    switch (event) {
        // ownLoads_ hears of the start and the commit before the observer runs.
        case WEBKIT_LOAD_STARTED: ownLoads_.started(); seen = PageLoadEvent::started; break;
        case WEBKIT_LOAD_REDIRECTED: seen = PageLoadEvent::redirected; break;
        case WEBKIT_LOAD_COMMITTED: ownLoads_.committed(); seen = PageLoadEvent::committed; break;
        case WEBKIT_LOAD_FINISHED: seen = PageLoadEvent::finished; break;
    }
    if (loadObserver_) {
        auto observer = loadObserver_;
        observer(seen);
    }
}

HostedWebView::HostedWebView() {
    // The manager is made first because the view is created with it.
    content_ = webkit_user_content_manager_new();
    view_ = newHostedWebView(content_);
    signals_.connect<&HostedWebView::decidePolicy>(view_, "decide-policy", this);
    signals_.connect<&HostedWebView::loadChanged>(view_, "load-changed", this);
}

HostedWebView::~HostedWebView() {
    // Disconnecting first keeps any signal from reaching this object while handlers are
    // unregistered and the objects released.
    signals_.disconnectAll();
    for (Handler& handler : handlers_)
        webkit_user_content_manager_unregister_script_message_handler(content_, handler.name.c_str(), nullptr);
    g_object_unref(view_);
    g_object_unref(content_);
}

void HostedWebView::addMessageHandler(const std::string& name, MessageHandler handle) {
    Handler& handler = handlers_.emplace_back(Handler{this, name, std::move(handle)});
    // Registering the name lets pages post to window.webkit.messageHandlers.<name>; the detailed
    // signal routes only that name's messages to this handler.
    webkit_user_content_manager_register_script_message_handler(content_, name.c_str(), nullptr);
    const std::string signal = "script-message-received::" + name;
    signals_.connect<&Handler::received>(content_, signal.c_str(), &handler);
}

void HostedWebView::addUserScript(const char* source) {
    // Injected into the top frame only, at document end, for each page loaded after this call.
    WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
}

void HostedWebView::loadHTML(const std::string& html, const std::optional<std::string>& baseURI) {
    // The address is recorded before loading so that decidePolicy can claim it when WebKit asks
    // about this navigation.
    ownLoads_.requested(documentAddress(baseURI.value_or("")));
    webkit_web_view_load_html(view_, html.c_str(), baseURI ? baseURI->c_str() : nullptr);
}

void HostedWebView::evaluate(const std::string& script) {
    // The result and any error of the script are not collected.
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

std::string HostedWebView::address() const {
    const char* uri = webkit_web_view_get_uri(view_);
    // "" while the view has no address.
    return uri ? uri : "";
}

GtkWidget* HostedWebView::widget() const { return GTK_WIDGET(view_); }

bool OwnLoads::claim(std::string_view uri) {
    auto it = std::ranges::find_if(pending_, [&](const std::string& p) { return sameAddress(p, uri); });
    if (it == pending_.end()) return false;
    // The match and all entries recorded before it are erased: pending [A, B, C] claiming B leaves
    // [C]. With no match, pending_ stays as it was.
    pending_.erase(pending_.begin(), it + 1);
    return true;
}

}  // namespace welmora
