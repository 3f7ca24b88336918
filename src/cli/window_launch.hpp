#pragma once
// What a run of `welmora` that names no command asks for: the window (on the first folder or
// note among the arguments), the example vault, the usage text or the version. Any other option
// is a usage error, so a mistyped option never opens a window or writes anything.
#include "cli/cli.hpp"

#include <filesystem>
#include <string>

namespace welmora::WelmoraCLI {

enum class Launch { window, example, help, version, usageError };

// "--help" (or "-h") anywhere wins, then "--version", then an unknown option (an argument that
// begins with "-" and is none of those, "--example" or a trailing "--dump"), then "--example";
// else the window.
Launch launchRequest(const Arguments& args);

// The program's usage: one line per way to start it, each ending in a newline.
const std::string& usageText();

// The window lives in a program of its own, so that the commands never load the toolkit and the
// web engine. Its name, and where `welmora` looks for it: beside its own executable.
inline constexpr const char* kWindowProgramName = "welmora-window";
std::filesystem::path windowProgramPath();

// Replaces this process by the window program with the same arguments (same process id, same
// standard streams, so whatever started `welmora` sees the window's exit status and signals).
// Returns only when it could not: it then says why on standard error and gives exitFailure.
// `programName` becomes the window program's argv[0], so it keeps the name it was started by.
int startWindowProgram(const char* programName, const Arguments& args);

}  // namespace welmora::WelmoraCLI
