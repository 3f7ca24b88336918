/*
 * Parses a benchmark's command line, which takes only `--baseline PATH`, and makes the path
 * absolute against the current folder.
 */
#include "support/baseline_argument.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace welmora {

std::optional<std::filesystem::path> baselineArgument(int argc, char** argv, const char* name) {
    std::optional<std::filesystem::path> baseline;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A trailing `--baseline` with no path goes to the usage branch; a repeated one keeps the
        // last path.
        if (arg == "--baseline" && i + 1 < argc) {
            baseline = std::filesystem::absolute(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--baseline WELMORA]\n", name);
            std::exit(2);
        }
    }
    return baseline;
}

}  // namespace welmora
