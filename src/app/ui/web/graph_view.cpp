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

void GraphView::onPick(JSCValue* value) {
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    auto* pick = new Pick{self_, text ? text : ""};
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

std::string GraphView::page(std::string_view json) {
    std::string page;
    page.reserve(kPageHead.size() + json.size() + kPageTail.size());
    page += kPageHead;
    page += json;
    page += kPageTail;
    return page;
}

GraphView::GraphView() {
    // New windows, links, forms, back and forward and reload are refused: the host's default.
    host_.addMessageHandler(kMessageHandler, [this](JSCValue* body) { onPick(body); });
}

GraphView::~GraphView() { self_.reset(); }

GtkWidget* GraphView::widget() const { return host_.widget(); }

void GraphView::update(Input input) {
    onSelectNode_ = std::move(input.onSelectNode);
    if (lastJSON_ == input.json) return;
    std::string html = page(input.json);
    lastJSON_ = std::move(input.json);
    host_.loadHTML(html);
}

}  // namespace welmora
