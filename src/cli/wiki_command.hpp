#pragma once
// "welmora wiki init [dir] [--force]": writes the skeleton of an LLM-maintained wiki into a
// folder.
#include "cli/cli.hpp"

#include <filesystem>

namespace welmora::WelmoraCLI {

struct WikiOptions {
    std::filesystem::path folder;  // absolute: the subject after "init", else the working directory
    bool force = false;            // "--force": rewrite scaffold files that exist
};

// UsageError unless the first argument is "init", and on any option after it other than "--force".
WikiOptions parseWikiOptions(const Arguments& args);

// The files written and 0, a note that the wiki is already there and 0, or
// "wiki init failed: <reason>" and 1.
int runWiki(const WikiOptions& options);

}  // namespace welmora::WelmoraCLI
