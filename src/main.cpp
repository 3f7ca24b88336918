// Process entry: the command line decides whether a command runs; otherwise the window opens.
#include "app/ui/application.hpp"
#include "cli/cli.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (auto status = welmora::WelmoraCLI::handleIfNeeded(args)) return *status;
    return welmora::runApplication(args);
}
