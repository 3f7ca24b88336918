#pragma once
// What the reader, editor and graph hosts share: `HostedWebView` owns a locked-down web view, its
// navigation policy (the host's own loads pass, everything else is refused unless the host says
// otherwise), the tracking of its own loads and the table of the page's script-message handlers.
// A host adds only its page, its handlers and its answer to navigations it wants to follow.
#include "app/ui/view_binding.hpp"

#include <webkit/webkit.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>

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

// A navigation the page asked for that is not one of the host's own loads.
struct PageNavigation {
    std::string uri;
    bool linkClicked = false;  // the user followed a link
    bool other = false;        // neither a link, a form, back and forward nor a reload
    bool newWindow = false;    // aimed at a new window (never opened)
};

// A load event of the page, after the host's own-load tracking has seen it.
enum class PageLoadEvent { started, redirected, committed, finished };

// One web view of a host: made with `newHostedWebView` on a content manager of its own, with the
// policy and load tracking connected. Main thread only.
class HostedWebView {
public:
    // Answers whether a navigation that is not the host's own load may go on in this view; a
    // request for a new window is never granted, whatever the answer. Without one every such
    // navigation is refused (links, forms, back and forward, reload, new windows).
    using NavigationPolicy = std::function<bool(const PageNavigation&)>;
    // A message the page posted to a handler, delivered only while the page shown is the last one
    // the host asked for (messages of a page being replaced are dropped).
    using MessageHandler = std::function<void(JSCValue* body)>;

    HostedWebView();
    ~HostedWebView();
    HostedWebView(const HostedWebView&) = delete;
    HostedWebView& operator=(const HostedWebView&) = delete;

    // Registers `window.webkit.messageHandlers.<name>` for the pages of this view.
    void addMessageHandler(const std::string& name, MessageHandler handler);
    // A script run at the end of every page's document, in the top frame.
    void addUserScript(const char* source);
    void setNavigationPolicy(NavigationPolicy policy) { policy_ = std::move(policy); }
    void setLoadObserver(std::function<void(PageLoadEvent)> observer) { loadObserver_ = std::move(observer); }

    // Loads `html` as the host's own load, with `baseURI` as its address (none: about:blank).
    void loadHTML(const std::string& html, const std::optional<std::string>& baseURI = std::nullopt);
    // Runs `script` in the page shown, without waiting for its result.
    void evaluate(const std::string& script);
    // Whether the page now shown is the last one the host asked for and has been committed.
    bool current() const { return ownLoads_.current(); }
    // The address of the page shown ("" before the first).
    std::string address() const;

    WebKitWebView* view() const { return view_; }
    GtkWidget* widget() const;

private:
    // One script-message handler: its messages reach `handle` while the host's page is current.
    struct Handler {
        HostedWebView* host;
        std::string name;
        MessageHandler handle;
        void received(WebKitUserContentManager* content, JSCValue* body);
    };

    // The web view's signals.
    gboolean decidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    void loadChanged(WebKitWebView* view, WebKitLoadEvent event);

    WebKitUserContentManager* content_;
    WebKitWebView* view_;
    OwnLoads ownLoads_;
    NavigationPolicy policy_;
    std::function<void(PageLoadEvent)> loadObserver_;
    std::list<Handler> handlers_;  // stable addresses: each receives its own signal
    ViewSignals signals_;
};

}  // namespace welmora
