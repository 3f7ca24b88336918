#pragma once
// "welmora ingest <url> [--vault dir]": stores one web page as a note of the vault.
#include "cli/cli.hpp"

#include <filesystem>
#include <string>

namespace welmora::WelmoraCLI {

struct IngestOptions {
    std::string url;              // as typed; it parses and has a scheme (any scheme)
    std::filesystem::path vault;  // absolute: "--vault", else the working directory
};

// The subject is the page's URL; UsageError when there is none, it does not parse, or it has
// no scheme.
IngestOptions parseIngestOptions(const Arguments& args);

// Exit status 0 when the page was stored, 1 when pandoc is missing or the ingest failed.
int runIngest(const IngestOptions& options);

}  // namespace welmora::WelmoraCLI
