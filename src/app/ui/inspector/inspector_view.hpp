#pragma once
// The right column: backlinks, outline, graph, agent edits and publishing of the open note, as tabs.
#include "app/model/app_model.hpp"
#include "app/ui/window_frame.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace welmora {

// The column's widget; it lives as long as that widget. `window` is the main window.
GtkWidget* makeInspectorView(AppModel& model, GtkWindow* window, const FrameServices& services);

}  // namespace welmora
