/*
 * Builds Environment lookups over the live process environment or over a captured map, and uses
 * either one to check for a display.
 */
#include "kit/support/environment.hpp"

#include <cstdlib>

namespace welmora {

Environment processEnvironment() {
    return [](std::string_view name) -> std::optional<std::string> {
        // getenv needs a NUL-terminated name, which a string_view need not be.
        std::string key(name);
        const char* value = std::getenv(key.c_str());
        if (!value) return std::nullopt;
        return std::string(value);
    };
}

Environment fixedEnvironment(std::map<std::string, std::string, std::less<>> variables) {
    return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
        // The transparent std::less<> lets the string_view name be looked up without building a
        // string.
        auto it = variables.find(name);
        if (it == variables.end()) return std::nullopt;
        return it->second;
    };
}

bool hasDisplay(const Environment& environment) {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        if (auto value = environment(name); value && !value->empty()) return true;
    }
    return false;
}

}  // namespace welmora
