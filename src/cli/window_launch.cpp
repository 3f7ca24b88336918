/*
 * Decides what a run without a command asks for, holds the usage text, and hands the window over
 * to a separate executable that sits beside this one. launchRequest only classifies the arguments.
 * startWindowProgram then replaces the process with execv, so it returns only when that fails.
 */
#include "cli/window_launch.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace welmora::WelmoraCLI {

Launch launchRequest(const Arguments& args) {
    bool version = false;
    bool unknown = false;
    bool example = false;
    for (const auto& arg : args) {
        // Returns at once, so "--help" wins even over an unknown option seen earlier. The other
        // flags are only recorded, and their order of precedence is settled after the whole scan.
        if (arg == "--help" || arg == "-h") return Launch::help;
        if (arg == "--version") {
            version = true;
        } else if (arg == "--example") {
            example = true;
        } else if (arg == "--dump") {
            // Only a trailing one gets here (the dispatcher ran any other), and it is ignored.
        } else if (arg.starts_with("-")) {
            unknown = true;
        }
    }
    if (version) return Launch::version;
    if (unknown) return Launch::usageError;
    return example ? Launch::example : Launch::window;
}

const std::string& usageText() {
    // A function-local static: it is built on the first call and the same object is returned by
    // reference from then on.
    static const std::string text =
        "usage: welmora [FOLDER | NOTE.md]\n"
        "       welmora --example\n"
        "       welmora --dump NOTE.md\n"
        "       welmora serve [VAULT] [--port N]\n"
        "       welmora serve-site [FOLDER] [--port N]\n"
        "       welmora publish [VAULT] [--out DIR] [--base-url URL] [--contact EMAIL] [--all]\n"
        "       welmora deploy [VAULT] (--repo OWNER/NAME [--token T] | --remote URL) [--branch B]\n"
        "                      [--message M] [--base-url URL] [--contact EMAIL] [--private] [--all]\n"
        "       welmora wiki init [DIR] [--force]\n"
        "       welmora ingest URL [--vault DIR]\n"
        "       welmora slides NOTE.md [--out DECK.html]\n"
        "       welmora lint [VAULT] [--suggest]\n"
        "       welmora --help | --version\n";
    return text;
}

std::filesystem::path windowProgramPath() {
    std::error_code ec;
    // On Linux this link names the running executable. If it cannot be read, the result is the
    // bare program name, which execv resolves against the working directory, not PATH.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (ec ? std::filesystem::path() : self.parent_path()) / kWindowProgramName;
}

int startWindowProgram(const char* programName, const Arguments& args) {
    const std::filesystem::path program = windowProgramPath();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(programName));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    // errno is saved at once because the stream output below may change it.
    const int error = errno;
    if (error == ENOENT) {
        std::cerr << "welmora: cannot open the window: its program " << program.string()
                  << " is missing; reinstall Welmora (the commands of welmora --help still work)\n";
    } else {
        std::cerr << "welmora: cannot open the window: cannot start " << program.string() << ": "
                  << std::strerror(error) << "\n";
    }
    return exitFailure;
}

}  // namespace welmora::WelmoraCLI
