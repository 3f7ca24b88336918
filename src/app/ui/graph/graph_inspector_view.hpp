#pragma once
// The inspector's graph tab: the link graph of the open note or the whole vault.
#include "app/model/app_model.hpp"
#include "app/ui/window_frame.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace welmora {

// The column's widget; it lives as long as that widget. `window` is the main window.
GtkWidget* makeGraphInspectorView(AppModel& model, GtkWindow* window, const FrameServices& services);

}  // namespace welmora
