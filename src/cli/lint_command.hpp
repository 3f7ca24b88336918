#pragma once
// "welmora lint [vault] [--suggest]": checks a vault against its tag vocabulary and link rules,
// prints a report and, on request, the tags a language model suggests for untagged notes.
#include "cli/cli.hpp"

#include <filesystem>

namespace welmora::WelmoraCLI {

struct LintOptions {
    std::filesystem::path vault;  // absolute: the subject, else the working directory
    bool suggest = false;         // "--suggest"
};

// UsageError on any option other than "--suggest".
LintOptions parseLintOptions(const Arguments& args);

// Exit status 0 when the vault was linted (findings are its output), 1 when it could not be
// (no such folder, or suggestions asked for without an AI provider).
int runLint(const LintOptions& options);

}  // namespace welmora::WelmoraCLI
