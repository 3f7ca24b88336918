#pragma once
// The one main window: "Welmora", sized to the screen when it opens, never smaller than its
// content's minimum, holding the window content (window_content.hpp).
#include "app/model/app_model.hpp"
#include "app/ui/window_frame.hpp"

#include <functional>
#include <string>
#include <vector>

typedef struct _AdwApplication AdwApplication;
typedef struct _GtkWindow GtkWindow;

namespace welmora {

// Makes the main window of `app` (which must have started) over `model`; it is not shown yet.
// The window is owned by the application and goes when it is closed. `firstPagePainted` is called
// once, when its content's first page has painted.
GtkWindow* makeMainWindow(AdwApplication* app, AppModel& model, std::function<void()> firstPagePainted,
                          FrameServices services = {});

// What follows the start of the application: the first path among `args` (the process arguments
// after the program path) that exists is opened in the model, then the main window over `model` is
// made and shown (the opening finishes later, on the main loop). Answers the window.
GtkWindow* launchMainWindow(AdwApplication* app, AppModel& model, const std::vector<std::string>& args,
                            std::function<void()> firstPagePainted, FrameServices services = {});

}  // namespace welmora
