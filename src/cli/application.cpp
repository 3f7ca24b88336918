#include "cli/application.hpp"

#include <cstdio>

namespace welmora {

int runApplication(const std::vector<std::string>& args) {
    (void)args;
    // There is no window yet: say how the command line is used.
    std::fputs("usage: welmora <command> [options] [subject] | welmora --dump <file>\n", stderr);
    return 2;
}

}  // namespace welmora
