#pragma once
// The inspector's publish tab: the note's publish mark, enhancement, the site's export and its deploy to GitHub Pages.
#include "app/model/app_model.hpp"
#include "app/ui/window_frame.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace welmora {

// The column's widget; it lives as long as that widget. `window` is the main window.
GtkWidget* makePublishView(AppModel& model, GtkWindow* window, const FrameServices& services);

}  // namespace welmora
