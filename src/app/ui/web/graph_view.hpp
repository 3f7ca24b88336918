#pragma once
// The link graph: a web view showing the graph page, the graph payload drawn by the graph script.
//
//   GraphView graph;                          // put graph.widget() in the window
//   graph.update({.json = model.graphJSON(local, tags),
//                 .onSelectNode = [&](const std::string& id) { ... }});
//
// The page is the fixed template around the payload and is loaded again only when the payload
// text changed; whatever the user did in the page (dragging, panning, zooming) stays otherwise.
// A node picked in the page reaches `onSelectNode` with the node's id, from the main loop after
// the page's message (so the owner may replace or destroy the view in it); messages sent while a
// newer page is loading are dropped. After its own loads the view refuses every navigation
// (links, scripts, back and forward, reload, a dropped file) and every new window, and its
// context menu offers none. Main thread only.
#include "app/ui/web/hosted_web_view.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct _GtkWidget GtkWidget;

namespace welmora {

class GraphView {
public:
    struct Input {
        std::string json{};                                         // the graph payload
        std::function<void(const std::string& id)> onSelectNode{};  // replaces the previous one
    };

    // The page: the payload placed unchanged as the value of the global WELMORA_GRAPH, then the
    // graph script loaded through the asset scheme. The payload escapes "</" itself.
    static std::string page(std::string_view json);

    GraphView();
    ~GraphView();
    GraphView(const GraphView&) = delete;
    GraphView& operator=(const GraphView&) = delete;

    // The web view (a WebKitWebView); the graph keeps a reference for its own life.
    GtkWidget* widget() const;

    void update(Input input);

private:
    // The page's "graphNode" message: the id of the node the user picked.
    void onPick(JSCValue* body);

    // Picks wait for the main loop; one posted after the view went finds this expired.
    std::shared_ptr<GraphView*> self_ = std::make_shared<GraphView*>(this);
    HostedWebView host_;
    std::function<void(const std::string&)> onSelectNode_;
    std::optional<std::string> lastJSON_;
};

}  // namespace welmora
