// "--dump FILE": the reader page of one Markdown file on standard output.
#include "cli/cli.hpp"

#include <cstdio>

namespace welmora::WelmoraCLI {

int dumpNote(const std::string& path) {
    (void)path;
    std::fputs("welmora: --dump is not available yet\n", stderr);
    return exitUsage;
}

}  // namespace welmora::WelmoraCLI
