#include "cli/slides_command.hpp"

#include "kit/markdown/frontmatter.hpp"
#include "kit/pages/resources.hpp"
#include "kit/publish/deck_pictures.hpp"
#include "kit/publish/slide_deck.hpp"
#include "kit/support/environment.hpp"
#include "kit/support/files.hpp"

#include <cstdint>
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

namespace {

fs::path realPath(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) absolute = path;
    fs::path real = fs::weakly_canonical(absolute, ec);
    return (ec ? absolute : real).lexically_normal();
}

// The vault the deck's pictures are looked up in: the working folder when it holds the note
// (a command's vault is the working folder unless named), else the note's own folder. The home
// folder and the file-system root are no vault: the note's folder stands in for them too.
fs::path vaultOf(const fs::path& note) {
    const fs::path folder = note.parent_path();
    std::error_code ec;
    const fs::path working = realPath(fs::current_path(ec));
    if (ec || working == working.root_path() || !files::isWithin(note, working)) return folder;
    if (const std::optional<std::string> home = processEnvironment()("HOME"); home && !home->empty() && realPath(*home) == working) {
        return folder;
    }
    return working;
}

std::string megabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

}  // namespace

int runSlides(const SlidesOptions& options) {
    std::optional<std::string> text;
    try {
        text = files::readTextFileIfReadable(options.note);
    } catch (const IOError& error) {
        // Out of descriptors or memory: said as such, not as a note that cannot be read.
        printError("slides: " + std::string(error.what()) + "\n");
        return exitFailure;
    }
    if (!text) {
        printError("slides: cannot read " + options.note + "\n");
        return exitFailure;
    }
    std::string title = fs::path(options.note).stem().string();
    if (auto frontmatter = Frontmatter::parse(*text).frontmatter) {
        if (auto given = frontmatter->title()) title = *given;
    }
    // The deck's pictures are put into it, so it opens from anywhere without them.
    const fs::path note = realPath(options.note);
    SlideDeck::DeckPictures pictures(vaultOf(note), note);
    try {
        // A deck is made once and kept: it is not made without a script of the bundle.
        const std::string deck = SlideDeck::render(*text, title, ResourceBundle(Resources::bundleFolder()).failingOnShortage(),
                                                   [&pictures](std::string_view src) { return pictures.address(src); });
        files::writeAtomically(options.output, deck);
    } catch (const std::exception& error) {
        printError(std::string("slides failed: ") + error.what() + "\n");
        return exitFailure;
    }
    for (const SiteBuilder::RefusedSource& refused : pictures.refused()) {
        printError("slides: left out \"" + refused.value + "\": " + std::string(SiteBuilder::describe(refused.reason)) + "\n");
    }
    for (const SlideDeck::DeckPictures::Linked& linked : pictures.linked()) {
        printError("slides: " + linked.file.string() + " (" + megabytes(linked.size) + ") is larger than the " +
                   megabytes(SlideDeck::DeckPictures::inlineLimit) + " a deck holds: the deck links it where it is\n");
    }
    std::string done = "Slides \u2192 " + options.output + "\n";
    std::fwrite(done.data(), 1, done.size(), stdout);
    return exitSuccess;
}

}  // namespace welmora::WelmoraCLI
