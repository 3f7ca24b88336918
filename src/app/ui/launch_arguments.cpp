/*
 * Chooses the path to open at start. pathExists asks the filesystem through an error code and
 * never throws. pathToOpen skips arguments that begin with a dash and returns the first one the
 * predicate accepts.
 */
#include "app/ui/launch_arguments.hpp"

#include <system_error>

namespace welmora {

bool pathExists(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::exists(path, ec) && !ec;
}

std::optional<std::filesystem::path> pathToOpen(const std::vector<std::string>& args,
                                                const std::function<bool(const std::string&)>& exists) {
    for (const auto& arg : args) {
        if (!arg.empty() && arg.front() == '-') continue;
        if (exists(arg)) return std::filesystem::path(arg);
    }
    return std::nullopt;
}

}  // namespace welmora
