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
// it says so on standard error, creates nothing and answers 1.
int runApplication(const std::vector<std::string>& args);

// Sets up the example vault in the Documents folder (missing files only, so nothing the user
// changed is overwritten) and prints "Example vault: <folder>"; with a display the window then
// opens on it, without one the status is 0.
int runExampleVault();

}  // namespace welmora
