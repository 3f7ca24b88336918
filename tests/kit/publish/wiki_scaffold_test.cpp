// The LLM-wiki scaffold: the four files' texts, and what writing them into a folder does with
// files that are already there.
#include "kit/publish/wiki_scaffold.hpp"

#include "kit/support/error.hpp"
#include "kit/support/regex.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using welmora::testing::TempDir;

namespace welmora::WikiScaffold {
namespace {

using Paths = std::vector<std::string>;
// The order in which files() lists the scaffold and scaffold() reports the paths it wrote.
const Paths kAll = {"CLAUDE.md", "index.md", "log.md", "sources/README.md"};

// Fixes the four files: their order, their exact byte lengths for the date "2024-03-09", no
// trailing newline and no carriage returns. The long guide is checked only at its start, middle
// and end. The other three are checked whole. Editing any text changes a byte count here.
TEST(WikiScaffoldFiles, PathsTextsAndLengths) {
    const std::vector<File> scaffold = files("2024-03-09");
    ASSERT_EQ(scaffold.size(), 4u);
    const struct {
        const char* path;
        std::size_t bytes;
    } expected[] = {{"CLAUDE.md", 2165}, {"index.md", 300}, {"log.md", 252}, {"sources/README.md", 268}};
    for (std::size_t i = 0; i < scaffold.size(); ++i) {
        const File& file = scaffold[i];
        EXPECT_EQ(file.path, expected[i].path);
        EXPECT_EQ(file.text.size(), expected[i].bytes) << file.path;
        EXPECT_FALSE(file.text.ends_with("\n")) << file.path;
        EXPECT_EQ(file.text.find('\r'), std::string::npos) << file.path;
    }

    const std::string& guide = scaffold[0].text;
    EXPECT_TRUE(guide.starts_with("# LLM Wiki \u2014 maintainer guide\n\nThis vault is an **LLM wiki**: a persistent, "));
    EXPECT_NE(guide.find("\n2. `search` + `read_note` the pages it touches; update 5\u201315 of them (`patch_section` to add\n"),
              std::string::npos);
    EXPECT_TRUE(guide.ends_with("\n`search` for stale claims and contradictions; reconcile, and record fixes in `log.md`."));

    EXPECT_EQ(scaffold[1].text,
              "---\ntitle: Wiki\ntags: [index]\npublished: true\n---\n\n# Wiki\n\n"
              "The curated catalog and home page. Link to pages here as the wiki grows.\n\n## Pages\n"
              "_(none yet \u2014 add `[[links]]` to your notes as you create them)_\n\n"
              "The full auto-generated listing of every published note lives at `all.html` once published.");
    EXPECT_EQ(scaffold[2].text,
              "---\ntitle: Ingest Log\ntags: [log]\npublished: true\n---\n\n# Ingest Log\n\n"
              "Append-only. One entry per ingest; keep the `## [YYYY-MM-DD] <op> | <title>` prefix so the\n"
              "log stays greppable.\n\n## [2024-03-09] init | Wiki created\nScaffolded by `welmora wiki init`.");
    // ingestLog(date) yields the same text as the log entry in files().
    EXPECT_EQ(scaffold[2].text, ingestLog("2024-03-09"));
    // The log is dated when it is made, not once for the life of the process: a window left
    // open past midnight scaffolds with the new day.
    EXPECT_NE(files("2030-12-31")[2].text.find("\n## [2030-12-31] init | Wiki created\n"), std::string::npos);
    EXPECT_EQ(scaffold[3].text,
              "# Sources (raw, immutable)\n\n"
              "Drop raw inputs here \u2014 articles, papers, clippings, data. The wiki *reads* these and compiles\n"
              "them into interlinked notes; it does not edit them. These files are not part of the published\n"
              "site unless you add `published: true` frontmatter.");
}

TEST(WikiScaffoldFiles, TodayIsYearMonthDay) {
    // Checks only the shape YYYY-MM-DD, not which day it is.
    EXPECT_TRUE(Regex("^[0-9]{4}-[0-9]{2}-[0-9]{2}$").findFirst(today()).has_value()) << today();
}

// A scaffold written into a folder, with what was there before and what is there after.
class WikiScaffoldWrite : public ::testing::Test {
protected:
    fs::path wiki() const { return dir_ / "wiki"; }
    std::string read(const std::string& path) const { return dir_.read("wiki/" + path); }
    // The text every scaffold file should have now (the log dated today).
    std::string fresh(const std::string& path) const {
        // Fresh texts come from files(today()), so the expected log carries the same date
        // scaffold() writes.
        for (const File& file : files(today())) {
            if (file.path == path) return file.text;
        }
        // A sentinel that matches no real file text, so asking for an unknown path fails the
        // comparison.
        return "(no such file)";
    }

    TempDir dir_;
};

TEST_F(WikiScaffoldWrite, IntoAMissingFolderWritesAllFour) {
    // scaffold() creates missing parent folders, including "deeper", and the sources/ subfolder.
    // It returns the paths written, in kAll order.
    EXPECT_EQ(scaffold(wiki() / "deeper", false), kAll);
    for (const std::string& path : kAll) EXPECT_EQ(dir_.read("wiki/deeper/" + path), fresh(path)) << path;
    EXPECT_TRUE(fs::is_directory(wiki() / "deeper/sources"));
}

// Without force, files already present keep their text ("mine") and are left out of the returned
// list. With force, all four are rewritten and listed. The returned order always follows kAll.
TEST_F(WikiScaffoldWrite, PresentFilesAreKeptWithoutForceAndRewrittenWithIt) {
    const struct {
        const char* name;
        Paths present;  // written with "mine" before the scaffold
        bool force;
        Paths written;
    } cases[] = {
        {"empty folder", {}, false, kAll},
        {"everything there", kAll, false, {}},
        {"everything there, forced", kAll, true, kAll},
        {"only the home page", {"index.md"}, false, {"CLAUDE.md", "log.md", "sources/README.md"}},
        {"only the home page, forced", {"index.md"}, true, kAll},
        {"a grown log", {"log.md", "sources/README.md"}, false, {"CLAUDE.md", "index.md"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh, empty folder.
        fs::remove_all(wiki());
        fs::create_directories(wiki());
        for (const std::string& path : c.present) dir_.write("wiki/" + path, "mine");
        EXPECT_EQ(scaffold(wiki(), c.force), c.written);
        for (const std::string& path : kAll) {
            const bool written = std::find(c.written.begin(), c.written.end(), path) != c.written.end();
            EXPECT_EQ(read(path), written ? fresh(path) : "mine") << path;
        }
    }
}

// A folder, or a symlink to nothing, at a scaffold path counts as present and is left alone. The
// link's target is never created.
TEST_F(WikiScaffoldWrite, AFolderOrLinkCountsAsPresent) {
    fs::create_directories(wiki() / "log.md");
    fs::create_symlink(dir_ / "nowhere", wiki() / "index.md");
    EXPECT_EQ(scaffold(wiki(), false), (Paths{"CLAUDE.md", "sources/README.md"}));
    EXPECT_TRUE(fs::is_directory(wiki() / "log.md"));
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

// With force over a folder named log.md, the files before it in order (CLAUDE.md, index.md) are
// already written when IOError is thrown. They stay written. The folder survives, and sources/ is
// never reached.
TEST_F(WikiScaffoldWrite, ForcedOverAFolderFailsAfterTheFilesBeforeIt) {
    fs::create_directories(wiki() / "log.md");
    EXPECT_THROW(scaffold(wiki(), true), IOError);
    EXPECT_EQ(read("CLAUDE.md"), fresh("CLAUDE.md"));
    EXPECT_EQ(read("index.md"), fresh("index.md"));
    EXPECT_TRUE(fs::is_directory(wiki() / "log.md"));
    EXPECT_FALSE(fs::exists(wiki() / "sources"));
}

// When a plain file sits where the wiki folder should be, IOError is thrown and the file's content
// is left as it was.
TEST_F(WikiScaffoldWrite, AFileWhereTheFolderShouldBeFails) {
    dir_.write("wiki", "a file");
    EXPECT_THROW(scaffold(wiki(), false), IOError);
    EXPECT_EQ(dir_.read("wiki"), "a file");
}

}  // namespace
}  // namespace welmora::WikiScaffold
