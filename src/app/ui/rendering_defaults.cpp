/*
 * Works out which software-drawing variables the environment still lacks, then writes them into
 * the process. Listing and setting are split, so the choice can be checked without touching the
 * real environment.
 */
#include "app/ui/rendering_defaults.hpp"

#include <cstdlib>

namespace welmora {

std::vector<std::pair<std::string, std::string>> renderingDefaults(const Environment& environment) {
    std::vector<std::pair<std::string, std::string>> defaults;
    if (!environment("GSK_RENDERER")) {
        defaults.emplace_back("GSK_RENDERER", "cairo");
        // With GSK_RENDERER unset but GDK_DEBUG set, only GSK_RENDERER=cairo is added here.
        if (!environment("GDK_DEBUG")) defaults.emplace_back("GDK_DEBUG", "gl-disable");
    }
    if (!environment("WEBKIT_DISABLE_COMPOSITING_MODE")) defaults.emplace_back("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
    return defaults;
}

void applyRenderingDefaults() {
    // An overwrite flag of 0 keeps any value that appeared after the list was built.
    for (const auto& [name, value] : renderingDefaults(processEnvironment())) ::setenv(name.c_str(), value.c_str(), 0);
}

}  // namespace welmora
