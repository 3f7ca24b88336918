/*
 * Builds the inspector column: a row of icon toggles over a stack that holds one tab's content at
 * a time. A toggle becoming active calls choose, which builds that tab's view anew, wraps it in a
 * scroller and swaps it into the stack in place of the previous content. tab_ records the tab last
 * chosen and made_ counts the contents built, which keeps stack child names unique. Mapping the
 * root, rather than switching tabs, asks the model for the agents' edits.
 */
#include "app/ui/inspector/inspector_view.hpp"

#include "app/ui/graph/graph_inspector_view.hpp"
#include "app/ui/inspector/agent_edits_view.hpp"
#include "app/ui/inspector/backlinks_view.hpp"
#include "app/ui/inspector/inspector_widgets.hpp"
#include "app/ui/inspector/outline_view.hpp"
#include "app/ui/publish/publish_view.hpp"
#include "app/ui/view_binding.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <string>

namespace welmora {

namespace {

class InspectorView {
public:
    InspectorView(AppModel& model, GtkWindow* window, FrameServices services)
        : model_(model), window_(window), services_(std::move(services)) {
        root_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_widget_add_css_class(root_, "welmora-inspector-view");

        // The switcher: linked toggles, one of them active, inset by 8 on every side.
        GtkWidget* switcher = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
        gtk_widget_add_css_class(switcher, "linked");
        gtk_box_set_homogeneous(GTK_BOX(switcher), TRUE);
        gtk_widget_set_margin_top(switcher, 8);
        gtk_widget_set_margin_bottom(switcher, 8);
        gtk_widget_set_margin_start(switcher, 8);
        gtk_widget_set_margin_end(switcher, 8);
        for (std::size_t i = 0; i < kInspectorTabs.size(); ++i) {
            GtkWidget* toggle = gtk_toggle_button_new();
            gtk_button_set_icon_name(GTK_BUTTON(toggle), kInspectorTabs[i].icon);
            gtk_widget_set_tooltip_text(toggle, kInspectorTabs[i].name);
            gtk_accessible_update_property(GTK_ACCESSIBLE(toggle), GTK_ACCESSIBLE_PROPERTY_LABEL, kInspectorTabs[i].name, -1);
            // Joining every toggle to the first one's group makes them exclusive, so activating
            // one turns the previously active one off. Both then emit "toggled", and the active
            // check below lets only the newly active toggle call choose.
            if (i > 0) gtk_toggle_button_set_group(GTK_TOGGLE_BUTTON(toggle), GTK_TOGGLE_BUTTON(toggles_[0]));
            signals_.connect(toggle, "toggled", [this, toggle, tab = static_cast<int>(i)] {
                if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(toggle))) choose(tab);
            });
            toggles_[i] = toggle;
            gtk_box_append(GTK_BOX(switcher), toggle);
        }
        gtk_box_append(GTK_BOX(root_), switcher);
        gtk_box_append(GTK_BOX(root_), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL));

        stack_ = gtk_stack_new();
        gtk_widget_set_vexpand(stack_, TRUE);
        gtk_box_append(GTK_BOX(root_), stack_);

        inspector::installStyle(root_);
        // Shown again (the column toggled on, the window mapped): the agents' edits are fetched
        // anew; switching tabs fetches nothing.
        signals_.connect(root_, "map", [this] { model_.refreshAgentEdits(); });
        // A new toggle starts inactive, so activating the first one emits "toggled", which calls
        // choose(0) and sets tab_. The fallback builds the backlinks tab only if that handler did
        // not run, so the first tab's content is never built twice.
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(toggles_[0]), TRUE);
        if (tab_ < 0) choose(0);
    }
    InspectorView(const InspectorView&) = delete;
    InspectorView& operator=(const InspectorView&) = delete;

    GtkWidget* root() const { return root_; }

private:
    // Shows tab `tab` with content made anew, so what the tab's view kept (expanded sections, a
    // chosen agent, the graph's switches) starts over.
    void choose(int tab) {
        tab_ = tab;
        GtkWidget* content = nullptr;
        // The cases follow the order of kInspectorTabs: 0 Backlinks, 1 Outline, 2 Graph, 3 Agent
        // edits. Any other index, 4 included, builds the Publish view.
        switch (tab) {
            case 0: content = makeBacklinksView(model_); break;
            case 1: content = makeOutlineView(model_.editing()); break;
            case 2: content = makeGraphInspectorView(model_, window_, services_); break;
            case 3: content = makeAgentEditsView(model_.server(), model_.session(), model_.editing()); break;
            default: content = makePublishView(model_, window_, services_); break;
        }
        gtk_widget_set_vexpand(content, TRUE);
        // A tab wider than the column (the graph's and publishing's controls) scrolls sideways
        // inside it instead of widening the column, which would then stay wide after the tab.
        GtkWidget* scroller = gtk_scrolled_window_new();
        gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_AUTOMATIC, GTK_POLICY_NEVER);
        gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), content);
        gtk_widget_set_vexpand(scroller, TRUE);
        content = scroller;
        // The outgoing child is taken before the new one is added, and it is removed only after
        // the new one is visible. The counter in the name keeps the two children's names distinct
        // even for the same tab: choosing tab 0 at startup makes "tab-0-1", and choosing it again
        // makes "tab-0-2". Removing the old child ends its view, since each view lives as long as
        // its widget.
        GtkWidget* old = gtk_stack_get_visible_child(GTK_STACK(stack_));
        const std::string name = "tab-" + std::to_string(tab) + "-" + std::to_string(++made_);
        gtk_stack_add_named(GTK_STACK(stack_), content, name.c_str());
        gtk_stack_set_visible_child(GTK_STACK(stack_), content);
        if (old) gtk_stack_remove(GTK_STACK(stack_), old);
    }

    AppModel& model_;
    GtkWindow* window_;
    FrameServices services_;
    int tab_ = -1;
    unsigned made_ = 0;
    GtkWidget* root_ = nullptr;
    GtkWidget* toggles_[kInspectorTabs.size()] = {};
    GtkWidget* stack_ = nullptr;
    ViewSignals signals_;
};

}  // namespace

// attachView ties the InspectorView to its root widget, so the view lives as long as the column
// does.
GtkWidget* makeInspectorView(AppModel& model, GtkWindow* window, const FrameServices& services) {
    return attachView(std::make_unique<InspectorView>(model, window, services))->root();
}

}  // namespace welmora
