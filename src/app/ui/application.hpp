#pragma once
// The windowed application: the whole of the window program `welmora-window`, which `welmora`
// starts in its own process (exec) when the arguments ask for a window.
#include <string>
#include <vector>

namespace welmora {

// Runs the application with the process arguments (without the program path) and returns the
// process exit status. It opens the main window on the first argument that names an existing
// file or folder; closing the window, SIGINT and SIGTERM end it with status 0.
//
// Without a display ($DISPLAY and $WAYLAND_DISPLAY both unset or empty) there can be no window:
// it says so on standard error, creates nothing and answers 1.
int runApplication(const std::vector<std::string>& args);

}  // namespace welmora
