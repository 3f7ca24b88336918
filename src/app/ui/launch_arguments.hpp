#pragma once
// Which path the window opens at start, from the process arguments.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace welmora {

// Whether something (a file or a folder) exists at the path; symbolic links are followed.
bool pathExists(const std::string& path);

// The first argument (of those after the program path) that does not begin with "-" and names
// an existing file or folder; no later argument is looked at. Options are not parsed: the value
// after an option is tried as a path like any other argument.
std::optional<std::filesystem::path> pathToOpen(const std::vector<std::string>& args,
                                                const std::function<bool(const std::string&)>& exists = pathExists);

}  // namespace welmora
