// Process entry: the command line decides whether a command runs; otherwise the window opens.
#include "app/ui/application.hpp"
#include "app/ui/settings/app_info.hpp"
#include "cli/cli.hpp"
#include "cli/window_launch.hpp"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    using namespace welmora;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (auto status = WelmoraCLI::handleIfNeeded(args)) return *status;
    switch (WelmoraCLI::launchRequest(args)) {
        case WelmoraCLI::Launch::help:
            std::fputs(WelmoraCLI::usageText().c_str(), stdout);
            return WelmoraCLI::exitSuccess;
        case WelmoraCLI::Launch::version:
            std::printf("%s %s\n", AppInfo::appName().c_str(), AppInfo::version().c_str());
            return WelmoraCLI::exitSuccess;
        case WelmoraCLI::Launch::usageError:
            std::fputs(WelmoraCLI::usageText().c_str(), stderr);
            return WelmoraCLI::exitUsage;
        case WelmoraCLI::Launch::example: return runExampleVault();
        case WelmoraCLI::Launch::window: break;
    }
    return runApplication(args);
}
