#pragma once
// The right column: backlinks, outline, graph, agent edits and publishing of the open note, as tabs.
#include "app/model/app_model.hpp"
#include "app/ui/frame_services.hpp"

#include <array>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace welmora {

// The tabs, in the order of the switcher: each shows only its icon, its name is its tooltip.
struct InspectorTab {
    const char* name;
    const char* icon;
};
inline constexpr std::array<InspectorTab, 5> kInspectorTabs = {{
    {"Backlinks", "insert-link-symbolic"},
    {"Outline", "view-list-bullet-symbolic"},
    {"Graph", "network-workgroup-symbolic"},
    {"Agent edits", "document-open-recent-symbolic"},
    {"Publish", "web-browser-symbolic"},
}};

// The column's widget, showing the backlinks tab; it lives as long as that widget. `window` is
// the main window. Each time the column is shown it asks the model for the agents' newest edits.
GtkWidget* makeInspectorView(AppModel& model, GtkWindow* window, const FrameServices& services);

}  // namespace welmora
