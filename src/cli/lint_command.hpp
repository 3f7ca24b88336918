#pragma once
// "welmora lint [vault] [--suggest]": checks a vault against its tag vocabulary and link rules,
// prints a report and, on request, the tags a language model suggests for untagged notes.
#include "cli/cli.hpp"

namespace welmora::WelmoraCLI {

// Exit status 0 when the vault was linted (findings are its output), 1 when it could not be
// (no such folder, or suggestions asked for without an AI provider), 2 on an unknown option.
int runLint(const Arguments& args);

}  // namespace welmora::WelmoraCLI
