#pragma once
// "welmora ingest <url> [--vault dir]": stores one web page as a note of the vault.
#include "cli/cli.hpp"

namespace welmora::WelmoraCLI {

int runIngest(const Arguments& args);

}  // namespace welmora::WelmoraCLI
