// Process entry of `welmora`: the command line decides whether a command runs; otherwise the
// window program replaces this process. This program links no toolkit and no web engine, so a
// command pays for neither (docs/ARCHITECTURE.md, "Two programs").
#include "app/model/documents_folder.hpp"
#include "cli/cli.hpp"
#include "cli/window_launch.hpp"
#include "kit/pages/sample_vault.hpp"
#include "kit/support/environment.hpp"
#include "kit/support/error.hpp"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#ifndef WELMORA_VERSION
#define WELMORA_VERSION ""
#endif

namespace {

using namespace welmora;

// Opens the window on `args`, or says why there can be none.
int openWindow(const char* programName, const WelmoraCLI::Arguments& args, const Environment& environment) {
    if (!hasDisplay(environment)) {
        std::cerr << kNeedsDisplayMessage;
        return WelmoraCLI::exitFailure;
    }
    return WelmoraCLI::startWindowProgram(programName, args);
}

// Sets up the example vault in the Documents folder (missing files only, so nothing the user
// changed is overwritten) and prints "Example vault: <folder>"; with a display the window then
// opens on it, on its welcome note; without one the status is 0.
int openExampleVault(const char* programName) {
    const Environment environment = processEnvironment();
    std::filesystem::path folder;
    try {
        folder = documentsFolder(environment) / "Welmora Example";
        SampleVault::create(folder);
    } catch (const Error& e) {
        std::cerr << "welmora: " << e.what() << "\n";
        return WelmoraCLI::exitFailure;
    }
    std::cout << "Example vault: " << folder.string() << std::endl;
    if (!hasDisplay(environment)) return WelmoraCLI::exitSuccess;
    return WelmoraCLI::startWindowProgram(programName, {(folder / SampleVault::kExampleWelcome).string()});
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (auto status = WelmoraCLI::handleIfNeeded(args)) return *status;
    const char* programName = argc > 0 ? argv[0] : "welmora";
    switch (WelmoraCLI::launchRequest(args)) {
        case WelmoraCLI::Launch::help:
            std::fputs(WelmoraCLI::usageText().c_str(), stdout);
            return WelmoraCLI::exitSuccess;
        case WelmoraCLI::Launch::version: {
            // The same name and version as the About page shows.
            const std::string version = WELMORA_VERSION;
            std::printf("Welmora %s\n", version.empty() ? "—" : version.c_str());
            return WelmoraCLI::exitSuccess;
        }
        case WelmoraCLI::Launch::usageError:
            std::fputs(WelmoraCLI::usageText().c_str(), stderr);
            return WelmoraCLI::exitUsage;
        case WelmoraCLI::Launch::example: return openExampleVault(programName);
        case WelmoraCLI::Launch::window: break;
    }
    return openWindow(programName, args, processEnvironment());
}
