#include "app/ui/web/graph_view.hpp"

#include <glib.h>
#include <webkit/webkit.h>

namespace welmora {

namespace {

// One canvas filling the window, the background of the colour scheme, and the payload as the
// global the graph script reads.
constexpr std::string_view kPageHead =
    "<!doctype html><html><head><meta charset=\"utf-8\">\n"
    "<meta name=\"color-scheme\" content=\"light dark\">\n"
    "<style>\n"
    "  html,body{margin:0;height:100%;overflow:hidden;}\n"
    "  @media (prefers-color-scheme: dark){ body{background:#1e1e1f;} }\n"
    "  @media (prefers-color-scheme: light){ body{background:#fbfbfd;} }\n"
    "  #welmora-graph{width:100vw;height:100vh;display:block;}\n"
    "</style></head>\n"
    "<body>\n"
    "  <canvas id=\"welmora-graph\"></canvas>\n"
    "  <script>window.WELMORA_GRAPH = ";

constexpr std::string_view kPageTail =
    ";</script>\n"
    "  <script src=\"welmora-asset://graph/welmora-graph.js\"></script>\n"
    "</body></html>";

constexpr const char* kMessageHandler = "graphNode";

struct Pick {
    std::weak_ptr<GraphView*> view;
    std::string id;
};

}  // namespace

struct GraphView::Signals {
    static void message(WebKitUserContentManager*, JSCValue* value, gpointer data) {
        auto* self = static_cast<GraphView*>(data);
        if (!self->ownLoads_.current() || !jsc_value_is_string(value)) return;
        char* text = jsc_value_to_string(value);
        auto* pick = new Pick{self->self_, text ? text : ""};
        g_free(text);
        // The owner's answer to a pick often replaces this very view (a new selection is a new
        // graph); it runs once WebKit has finished delivering the message.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            +[](gpointer data) -> gboolean {
                auto* pick = static_cast<Pick*>(data);
                if (auto view = pick->view.lock()) {
                    // A copy: the callback may update or destroy the view.
                    auto onSelectNode = (*view)->onSelectNode_;
                    if (onSelectNode) onSelectNode(pick->id);
                }
                return G_SOURCE_REMOVE;
            },
            pick, +[](gpointer data) { delete static_cast<Pick*>(data); });
    }

    static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
        auto* self = static_cast<GraphView*>(data);
        bool allow = type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE;
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            allow = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_OTHER &&
                    self->ownLoads_.claim(uri ? uri : "");
        }
        // New windows, links, forms, back and forward and reload are refused.
        if (allow)
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static void loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<GraphView*>(data);
        if (event == WEBKIT_LOAD_STARTED) self->ownLoads_.started();
        if (event == WEBKIT_LOAD_COMMITTED) self->ownLoads_.committed();
    }
};

std::string GraphView::page(std::string_view json) {
    std::string page;
    page.reserve(kPageHead.size() + json.size() + kPageTail.size());
    page += kPageHead;
    page += json;
    page += kPageTail;
    return page;
}

GraphView::GraphView() {
    content_ = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content_, kMessageHandler, nullptr);
    g_signal_connect(content_, "script-message-received::graphNode", G_CALLBACK(Signals::message), this);
    view_ = newHostedWebView(content_);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(Signals::decidePolicy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(Signals::loadChanged), this);
}

GraphView::~GraphView() {
    self_.reset();
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(content_, this);
    webkit_user_content_manager_unregister_script_message_handler(content_, kMessageHandler, nullptr);
    g_object_unref(view_);
    g_object_unref(content_);
}

GtkWidget* GraphView::widget() const { return GTK_WIDGET(view_); }

void GraphView::update(Input input) {
    onSelectNode_ = std::move(input.onSelectNode);
    if (lastJSON_ == input.json) return;
    std::string html = page(input.json);
    lastJSON_ = std::move(input.json);
    ownLoads_.requested(documentAddress(""));
    webkit_web_view_load_html(view_, html.c_str(), nullptr);
}

}  // namespace welmora
