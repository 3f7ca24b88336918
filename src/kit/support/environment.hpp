#pragma once
// Reading environment variables through a value that callers can replace, so code that
// depends on the environment can be run against a fixed table.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace welmora {

// The value of a variable, or nothing when it is not set (an empty value is a value).
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
Environment processEnvironment();

// A fixed table of variables.
Environment fixedEnvironment(std::map<std::string, std::string, std::less<>> variables);

// Whether a window can be shown: $DISPLAY or $WAYLAND_DISPLAY is set and not empty.
bool hasDisplay(const Environment& environment);

// What `welmora` says on standard error when a window was asked for without a display.
inline constexpr const char* kNeedsDisplayMessage =
    "welmora: the window needs a display ($DISPLAY or $WAYLAND_DISPLAY); "
    "see welmora --help for what runs without one\n";

}  // namespace welmora
