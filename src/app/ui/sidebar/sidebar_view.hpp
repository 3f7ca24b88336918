#pragma once
// The left column: search field, files/tags switch, pinned and recent notes, the folder tree, search results and tag lists.
#include "app/model/app_model.hpp"
#include "app/ui/window_frame.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace welmora {

// The column's widget; it lives as long as that widget. `window` is the main window.
GtkWidget* makeSidebarView(AppModel& model, GtkWindow* window, const FrameServices& services);

}  // namespace welmora
