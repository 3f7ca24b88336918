#pragma once
// What the reader and editor hosts share: how their web views are made and locked down, which
// navigations are the host's own loads, and when the page shown is the one last asked for.
#include <deque>
#include <string>
#include <string_view>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitContextMenu WebKitContextMenu;

namespace welmora {

// A new web view on the default context (with the asset scheme registered) and its own user
// content manager: developer extras, file access from file addresses and script-opened windows
// off; its context menu loses the items that navigate. Returned with a reference owned by the
// caller (sunk, not floating).
WebKitWebView* newHostedWebView(WebKitUserContentManager* content);

// Takes Back, Forward, Stop, Reload and the link items (open, open in a new window, download,
// copy address) out of a context menu, together with the other "open in a new window" items.
void removeNavigationItems(WebKitContextMenu* menu);

// The address a page loaded with this base folder address gets ("about:blank" without one).
std::string documentAddress(std::string_view baseURI);

// Whether two addresses name the same place once percent-escapes are decoded.
bool sameAddress(std::string_view a, std::string_view b);

// The host's own loads of one web view, in the order they were asked for. A navigation is the
// host's own when it goes to the address of a load still waiting for its policy decision; WebKit
// decides loads in the order they were asked for, so the loads before it were superseded.
// Page messages count only while the page shown is the last one asked for: from a new load's
// request until its commit, messages come from the page being replaced and are dropped.
class OwnLoads {
public:
    // Before the host tells the view to load a page that will have the address `uri`.
    void requested(std::string uri) {
        pending_.push_back(std::move(uri));
        current_ = false;
    }
    // From the navigation policy: whether a navigation to `uri` is one of the host's loads.
    bool claim(std::string_view uri);
    // From the view's load events.
    void started() { current_ = false; }
    void committed() { current_ = pending_.empty(); }
    // Whether the page now shown is the last one the host asked for and has been committed.
    bool current() const { return current_; }

private:
    std::deque<std::string> pending_;
    bool current_ = false;
};

}  // namespace welmora
