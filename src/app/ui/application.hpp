#pragma once
// The windowed application, started when the arguments ask for no command.
#include <string>
#include <vector>

namespace welmora {

// Runs the application with the process arguments (without the program path) and returns the
// process exit status. It opens the main window on the first argument that names an existing
// file or folder; closing the window, SIGINT and SIGTERM end it with status 0.
//
// Without a display ($DISPLAY and $WAYLAND_DISPLAY both unset or empty) there can be no window:
// the example vault is set up in the Documents folder instead (missing files only), its folder
// is printed as "Example vault: <folder>", and the status is 0.
int runApplication(const std::vector<std::string>& args);

}  // namespace welmora
