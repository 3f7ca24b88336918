#pragma once
// What a run of `welmora` that names no command asks for: the window (on the first folder or
// note among the arguments), the example vault, the usage text or the version. Any other option
// is a usage error, so a mistyped option never opens a window or writes anything.
#include "cli/cli.hpp"

#include <string>

namespace welmora::WelmoraCLI {

enum class Launch { window, example, help, version, usageError };

// "--help" (or "-h") anywhere wins, then "--version", then an unknown option (an argument that
// begins with "-" and is none of those, "--example" or a trailing "--dump"), then "--example";
// else the window.
Launch launchRequest(const Arguments& args);

// The program's usage: one line per way to start it, each ending in a newline.
const std::string& usageText();

}  // namespace welmora::WelmoraCLI
