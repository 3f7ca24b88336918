/*
 * Turns the wiki subcommand's arguments into a folder and a force switch, runs the scaffolder and
 * reports the result on standard output. Any std::exception from scaffolding becomes an error line
 * and exitFailure. An empty list of written files is taken to mean the wiki is already there, and
 * that still exits with success.
 */
#include "cli/wiki_command.hpp"

#include "kit/publish/wiki_scaffold.hpp"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace welmora::WelmoraCLI {

namespace {

constexpr const char* kWikiUsage = "usage: welmora wiki init [dir] [--force]";

void print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// The folder as printed: absolute, without "." or ".." steps or a trailing separator.
std::string shown(const fs::path& folder) {
    // The work is lexical only, so nothing is resolved on disk and a symlinked folder prints as
    // given. The loop stops at one character, so a root of "/" still prints as "/".
    std::string text = folder.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

WikiOptions parseWikiOptions(const Arguments& args) {
    if (args.empty() || args.front() != "init") throw UsageError(kWikiUsage);
    const Arguments rest(args.begin() + 1, args.end());
    for (const std::string& arg : rest) {
        if (arg.starts_with("-") && arg != "--force") throw UsageError(kWikiUsage);
    }
    return {.folder = subjectFolder(rest), .force = hasSwitch(rest, "--force")};
}

int runWiki(const WikiOptions& options) {
    std::vector<std::string> written;
    try {
        written = WikiScaffold::scaffold(options.folder, options.force);
    } catch (const std::exception& error) {
        printError(std::string("wiki init failed: ") + error.what() + "\n");
        return exitFailure;
    }
    if (written.empty()) {
        print("Wiki files already present in " + shown(options.folder) + " (use --force to overwrite). Nothing written.\n");
        return exitSuccess;
    }
    std::string report = "Scaffolded LLM wiki in " + shown(options.folder) + ":";
    for (const std::string& path : written) report += "\n  " + path;
    print(report + "\n");
    return exitSuccess;
}

}  // namespace welmora::WelmoraCLI
