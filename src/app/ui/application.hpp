#pragma once
// The windowed application, started when the arguments ask for no command.
#include <string>
#include <vector>

namespace welmora {

// Runs the application with the process arguments (without the program path) and returns the
// process exit status.
int runApplication(const std::vector<std::string>& args);

}  // namespace welmora
