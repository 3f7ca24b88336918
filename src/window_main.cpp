// Process entry of `welmora-window`, the window program. `welmora` replaces itself by it once it
// has decided that the arguments ask for a window, so it gets the same arguments (without the
// program path) and the same process.
#include "app/ui/application.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    return welmora::runApplication(args);
}
