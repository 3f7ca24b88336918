// Each command's option parser: what it makes of valid command arguments, and which arguments are
// usage errors (the usage text the dispatcher prints).
#include "cli/cli.hpp"
#include "cli/ingest_command.hpp"
#include "cli/lint_command.hpp"
#include "cli/slides_command.hpp"
#include "cli/wiki_command.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace cli = welmora::WelmoraCLI;
using Args = cli::Arguments;
namespace fs = std::filesystem;

namespace {

// The usage text a parser refuses the arguments with; nothing when it accepts them.
template <typename Parse>
std::optional<std::string> usageError(Parse parse, const Args& args) {
    try {
        parse(args);
    } catch (const cli::UsageError& error) {
        return error.what();
    }
    return std::nullopt;
}

std::string joined(const Args& args) {
    std::string text;
    for (const auto& arg : args) text += "[" + arg + "]";
    return text;
}

}  // namespace

TEST(CommandOptions, Ingest) {
    const fs::path cwd = fs::current_path();
    const struct {
        Args args;
        std::string url;
        fs::path vault;
    } valid[] = {
        {{"https://example.com/a"}, "https://example.com/a", cwd},
        {{"https://example.com/a", "--vault", "notes"}, "https://example.com/a", cwd / "notes"},
        {{"https://example.com/a", "--vault", "/srv/notes"}, "https://example.com/a", "/srv/notes"},
        {{"https://example.com/a", "--vault"}, "https://example.com/a", cwd},
        {{"--force", "ftp://host/file.html"}, "ftp://host/file.html", cwd},  // any scheme, unknown switches ignored
        {{"https://example.com/a", "--vault", "one", "--vault", "two"}, "https://example.com/a", cwd / "one"},
    };
    for (const auto& c : valid) {
        SCOPED_TRACE(joined(c.args));
        const cli::IngestOptions options = cli::parseIngestOptions(c.args);
        EXPECT_EQ(options.url, c.url);
        EXPECT_EQ(options.vault, c.vault);
    }

    const Args usage[] = {
        {},
        {"--vault", "v"},
        {"example.org/page"},                          // no scheme
        {"--vault", "v", "https://example.com/a"},     // "v" is the subject
        {"http://a b"},                                // does not parse
    };
    for (const auto& args : usage) {
        EXPECT_EQ(usageError(cli::parseIngestOptions, args), "usage: welmora ingest <url> [--vault dir]")
            << joined(args);
    }
}

TEST(CommandOptions, Lint) {
    const fs::path cwd = fs::current_path();
    const struct {
        Args args;
        fs::path vault;
        bool suggest;
    } valid[] = {
        {{}, cwd, false},
        {{"notes"}, cwd / "notes", false},
        {{"/srv/notes", "--suggest"}, "/srv/notes", true},
        {{"--suggest", "notes"}, cwd / "notes", true},
        {{"--suggest"}, cwd, true},
        {{"one", "two"}, cwd / "one", false},
    };
    for (const auto& c : valid) {
        SCOPED_TRACE(joined(c.args));
        const cli::LintOptions options = cli::parseLintOptions(c.args);
        EXPECT_EQ(options.vault, c.vault);
        EXPECT_EQ(options.suggest, c.suggest);
    }

    const Args usage[] = {
        {"notes", "--sugest"}, {"--SUGGEST"}, {"--suggest=yes"}, {"-"}, {"notes", "--suggest", "--all"}, {"-s"},
    };
    for (const auto& args : usage) {
        EXPECT_EQ(usageError(cli::parseLintOptions, args), "usage: welmora lint [vault] [--suggest]") << joined(args);
    }
}

TEST(CommandOptions, Slides) {
    const struct {
        Args args;
        std::string note;
        std::string output;
    } valid[] = {
        {{"talk.md"}, "talk.md", "talk.slides.html"},
        {{"notes/talk.md"}, "notes/talk.md", "notes/talk.slides.html"},
        {{"/srv/a.b.md"}, "/srv/a.b.md", "/srv/a.b.slides.html"},
        {{"README"}, "README", "README.slides.html"},
        {{"talk.md", "--out", "deck.html"}, "talk.md", "deck.html"},
        {{"talk.md", "--out", "-deck.html"}, "talk.md", "-deck.html"},
        {{"talk.md", "--out"}, "talk.md", "talk.slides.html"},
        {{"--out", "deck.html", "talk.md"}, "deck.html", "deck.html"},  // the first argument not starting with "-"
        {{"a.md", "b.md"}, "a.md", "a.slides.html"},
    };
    for (const auto& c : valid) {
        SCOPED_TRACE(joined(c.args));
        const cli::SlidesOptions options = cli::parseSlidesOptions(c.args);
        EXPECT_EQ(options.note, c.note);
        EXPECT_EQ(options.output, c.output);
    }

    const Args usage[] = {{}, {"talk.md", "--force"}, {"-"}, {"--out"}, {"talk.md", "-o", "x"}};
    for (const auto& args : usage) {
        EXPECT_EQ(usageError(cli::parseSlidesOptions, args), "usage: welmora slides <note.md> [--out deck.html]")
            << joined(args);
    }
}

TEST(CommandOptions, Wiki) {
    const fs::path cwd = fs::current_path();
    const struct {
        Args args;
        fs::path folder;
        bool force;
    } valid[] = {
        {{"init"}, cwd, false},
        {{"init", "wiki"}, cwd / "wiki", false},
        {{"init", "/srv/wiki", "--force"}, "/srv/wiki", true},
        {{"init", "--force"}, cwd, true},
        {{"init", "init"}, cwd / "init", false},
    };
    for (const auto& c : valid) {
        SCOPED_TRACE(joined(c.args));
        const cli::WikiOptions options = cli::parseWikiOptions(c.args);
        EXPECT_EQ(options.folder, c.folder);
        EXPECT_EQ(options.force, c.force);
    }

    const Args usage[] = {{}, {"make"}, {"INIT"}, {"--force", "init"}, {"wiki", "init"}, {"init", "--forse"}, {"init", "-f"}};
    for (const auto& args : usage) {
        EXPECT_EQ(usageError(cli::parseWikiOptions, args), "usage: welmora wiki init [dir] [--force]") << joined(args);
    }
}
