#pragma once
// The inspector's graph tab: the link graph of the selected note's neighbourhood or of the whole
// vault, with a switch for tags and a button that opens the graph full size.
//
// It starts with the note scope and no tags each time it is made. The graph is worked out again
// when the vault (and with it the indexes), the selection, the scope or the tag switch changes;
// the page reloads only when the graph changed. Picking a node selects the note or shows the
// tag's notes; the tab stays as it is.
#include "app/model/app_model.hpp"
#include "app/ui/frame_services.hpp"
#include "app/ui/graph/graph_panel.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace welmora {

class GraphInspectorView {
public:
    explicit GraphInspectorView(AppModel& model);
    ~GraphInspectorView();
    GraphInspectorView(const GraphInspectorView&) = delete;
    GraphInspectorView& operator=(const GraphInspectorView&) = delete;

    GtkWidget* root() const { return root_; }
    // The tab made by `makeGraphInspectorView`; null for any other widget.
    static GraphInspectorView* from(GtkWidget* widget);

    GtkWidget* expandButton() const { return expand_; }
    const ScopePicker& scopePicker() const { return scope_; }
    const TagsSwitch& tagsSwitch() const { return tags_; }
    // The placeholder's text while one shows, else "".
    std::string placeholder() const;
    // The graph page shown; null while a placeholder shows.
    GraphView* graph() const { return slot_.view(); }
    const GraphSlot& slot() const { return slot_; }

private:
    void refresh();

    AppModel& model_;
    bool vaultScope_ = false;
    bool showTags_ = false;
    GtkWidget* root_;
    GtkWidget* expand_;
    ScopePicker scope_;
    TagsSwitch tags_;
    GtkWidget* content_;  // a stack: "placeholder" or "graph"
    GtkWidget* placeholder_;
    GraphSlot slot_;
    ViewSignals signals_;
    Subscription sessionSubscription_;
    Subscription editingSubscription_;
};

// The tab's widget; the tab lives as long as that widget. `window` is the main window.
GtkWidget* makeGraphInspectorView(AppModel& model, GtkWindow* window, const FrameServices& services);

}  // namespace welmora
