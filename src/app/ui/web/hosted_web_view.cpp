#include "app/ui/web/hosted_web_view.hpp"

#include "app/ui/web/asset_scheme.hpp"

#include <glib.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <vector>

namespace welmora {

namespace {

gboolean onContextMenu(WebKitWebView*, WebKitContextMenu* menu, WebKitHitTestResult*, gpointer) {
    removeNavigationItems(menu);
    return FALSE;  // show what is left
}

std::string decoded(std::string_view address) {
    char* plain = g_uri_unescape_string(std::string(address).c_str(), nullptr);
    if (!plain) return std::string(address);
    std::string result = plain;
    g_free(plain);
    return result;
}

}  // namespace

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
    for (guint i = 0; i < webkit_context_menu_get_n_items(menu);) {
        bool strayed = separatorAt(i) && (i == 0 || i + 1 == webkit_context_menu_get_n_items(menu) || separatorAt(i + 1));
        if (strayed)
            webkit_context_menu_remove(menu, webkit_context_menu_get_item_at_position(menu, i));
        else
            ++i;
    }
}

std::string documentAddress(std::string_view baseURI) {
    return baseURI.empty() ? std::string("about:blank") : std::string(baseURI);
}

bool sameAddress(std::string_view a, std::string_view b) { return decoded(a) == decoded(b); }

bool OwnLoads::claim(std::string_view uri) {
    auto it = std::ranges::find_if(pending_, [&](const std::string& p) { return sameAddress(p, uri); });
    if (it == pending_.end()) return false;
    pending_.erase(pending_.begin(), it + 1);
    return true;
}

}  // namespace welmora
