#pragma once
// What fills the main window below its title. The one place where the window's content is made:
// the reader view goes here.
#include "app/model/app_model.hpp"

#include <functional>

typedef struct _GtkWidget GtkWidget;

namespace welmora {

// A new content widget (floating reference) showing the model. It calls `firstPagePainted` once,
// when its first page has been drawn on screen (the start-up benchmark's hook, first_paint.hpp).
// The model must outlive the widget.
GtkWidget* makeWindowContent(AppModel& model, std::function<void()> firstPagePainted);

}  // namespace welmora
