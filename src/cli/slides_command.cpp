#include "cli/slides_command.hpp"

#include "kit/markdown/frontmatter.hpp"
#include "kit/pages/resources.hpp"
#include "kit/publish/slide_deck.hpp"
#include "kit/support/files.hpp"

#include <cstdio>
#include <exception>
#include <filesystem>

namespace fs = std::filesystem;

namespace welmora::WelmoraCLI {

namespace {

constexpr const char* kSlidesUsage = "usage: welmora slides <note.md> [--out deck.html]";

}  // namespace

SlidesOptions parseSlidesOptions(const Arguments& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--out") {
            ++i;
        } else if (args[i].starts_with("-")) {
            throw UsageError(kSlidesUsage);
        }
    }
    std::optional<std::string> note = subject(args);
    if (!note) throw UsageError(kSlidesUsage);
    SlidesOptions options;
    options.note = *note;
    if (std::optional<std::string> out = flag(args, "--out")) {
        options.output = *out;
    } else {
        options.output = fs::path(*note).replace_extension("slides.html").string();
    }
    return options;
}

int runSlides(const SlidesOptions& options) {
    std::optional<std::string> text = files::tryReadTextFile(options.note);
    if (!text) {
        printError("slides: cannot read " + options.note + "\n");
        return exitFailure;
    }
    std::string title = fs::path(options.note).stem().string();
    if (auto frontmatter = Frontmatter::parse(*text).frontmatter) {
        if (auto given = frontmatter->title()) title = *given;
    }
    try {
        const std::string deck = SlideDeck::render(*text, title, ResourceBundle(Resources::bundleFolder()));
        files::writeAtomically(options.output, deck);
    } catch (const std::exception& error) {
        printError(std::string("slides failed: ") + error.what() + "\n");
        return exitFailure;
    }
    std::string done = "Slides \u2192 " + options.output + "\n";
    std::fwrite(done.data(), 1, done.size(), stdout);
    return exitSuccess;
}

}  // namespace welmora::WelmoraCLI
