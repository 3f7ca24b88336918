// Starting `welmora` without a command: `--example` sets up the example vault in the user's
// documents folder and says where it is; without a display nothing else makes a window, and
// nothing but `--example` writes anything.
#include "kit/support/files.hpp"
#include "kit/support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/welmora_run.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using welmora::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Empties DISPLAY and WAYLAND_DISPLAY so that no run can open a window, and sets XDG_DOCUMENTS_DIR
// to `documents`, which a case may leave empty or make relative.
welmora::process::Result run(const TempDir& dir, const std::vector<std::string>& args, const std::string& documents) {
    return welmora::testing::runWelmora(args, dir.path(),
                                        {"XDG_DOCUMENTS_DIR=" + documents, "DISPLAY=", "WAYLAND_DISPLAY="}, dir.path());
}

// The example entry under the same surroundings as any other run.
welmora::process::Result start(const TempDir& dir, const std::string& documents) {
    return run(dir, {"--example"}, documents);
}

}  // namespace

TEST(Application, CreatesTheExampleVaultInTheDocumentsFolder) {
    struct Case {
        const char* name;
        std::string documents;  // XDG_DOCUMENTS_DIR
        std::string expected;   // below the temporary folder
    };
    TempDir dir;
    // All three cases share one temporary folder, so a later case starts with the earlier cases'
    // vaults already on disk. When the variable is empty or relative, the vault goes to
    // home/Documents below the temporary folder instead.
    const Case cases[] = {
        {"documents variable", (dir / "docs").string(), "docs/Welmora Example"},
        {"no variable", "", "home/Documents/Welmora Example"},
        {"relative variable is not a folder", "docs", "home/Documents/Welmora Example"},
    };
    for (const auto& c : cases) {
        auto run = start(dir, c.documents);
        fs::path vault = dir / c.expected;
        EXPECT_EQ(run.exitCode, 0) << c.name << run.errorOutput;
        // The printed path must match exactly, with one trailing newline, so a caller can read it
        // from the output.
        EXPECT_EQ(run.output, "Example vault: " + vault.string() + "\n") << c.name;
        EXPECT_EQ(run.errorOutput, "") << c.name;
        EXPECT_TRUE(fs::is_regular_file(vault / "index.md")) << c.name;
        EXPECT_TRUE(fs::is_regular_file(vault / "diagram.svg")) << c.name;
    }
}

// A second run restores the note that was removed, Concepts.md, and leaves the edited index.md as
// it was.
TEST(Application, StartingAgainKeepsWhatTheUserChanged) {
    TempDir dir;
    ASSERT_EQ(start(dir, (dir / "docs").string()).exitCode, 0);
    fs::path index = dir / "docs/Welmora Example/index.md";
    welmora::files::writeAtomically(index, "my own words");
    fs::remove(dir / "docs/Welmora Example/Concepts.md");

    auto again = start(dir, (dir / "docs").string());
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_EQ(welmora::files::readFile(index), "my own words");
    EXPECT_TRUE(fs::is_regular_file(dir / "docs/Welmora Example/Concepts.md"));
}

TEST(Application, ReportsAFolderItCannotCreate) {
    TempDir dir;
    // A regular file where the documents folder belongs makes creating the folder fail.
    dir.write("docs", "a file where the folder should be");
    auto run = start(dir, (dir / "docs").string());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.output, "");
    EXPECT_TRUE(run.errorOutput.starts_with("welmora: cannot create folder ")) << run.errorOutput;
}

TEST(Application, OnlyTheExampleEntryWritesAndEveryOtherRunWithoutADisplaySaysWhy) {
    TempDir dir;
    const std::string needsDisplay =
        "welmora: the window needs a display ($DISPLAY or $WAYLAND_DISPLAY); see welmora --help for what runs "
        "without one\n";
    // The status tells the three outcomes apart: 0 when help is asked for, 2 for a usage error
    // (usage on stderr), 1 when only a display is missing.
    const struct {
        std::vector<std::string> args;
        int status;
        bool usageOnStdout;
        bool usageOnStderr;
        std::string error;  // when neither shows the usage
    } cases[] = {
        {{}, 1, false, false, needsDisplay},
        {{"Serve"}, 1, false, false, needsDisplay},
        {{"notes/a.md"}, 1, false, false, needsDisplay},
        {{"--dump"}, 1, false, false, needsDisplay},
        {{"--help"}, 0, true, false, ""},
        {{"-h"}, 0, true, false, ""},
        {{"notes", "--help", "--bogus"}, 0, true, false, ""},
        {{"--bogus"}, 2, false, true, ""},
        {{"-serve"}, 2, false, true, ""},
        {{"--example", "--bogus"}, 2, false, true, ""},
        {{"notes", "-"}, 2, false, true, ""},
    };
    for (const auto& c : cases) {
        // The first two arguments, or "(none)", label each case in the failure messages.
        const std::string name = c.args.empty() ? "(none)" : c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : "");
        auto result = run(dir, c.args, (dir / "docs").string());
        EXPECT_EQ(result.exitCode, c.status) << name;
        if (c.usageOnStdout) {
            EXPECT_TRUE(result.output.starts_with("usage: welmora [FOLDER | NOTE.md]\n")) << name << result.output;
            EXPECT_NE(result.output.find("welmora --example\n"), std::string::npos) << name;
            EXPECT_EQ(result.errorOutput, "") << name;
        } else if (c.usageOnStderr) {
            EXPECT_TRUE(result.errorOutput.starts_with("usage: welmora [FOLDER | NOTE.md]\n")) << name << result.errorOutput;
            EXPECT_EQ(result.output, "") << name;
        } else {
            EXPECT_EQ(result.errorOutput, c.error) << name;
            EXPECT_EQ(result.output, "") << name;
        }
        // Checked after every case, because the folders could have been left by any earlier case
        // too.
        EXPECT_FALSE(fs::exists(dir / "docs")) << name;
        EXPECT_FALSE(fs::exists(dir / "home/Documents")) << name;
    }

    auto version = run(dir, {"--version"}, (dir / "docs").string());
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_TRUE(version.output.starts_with("Welmora ")) << version.output;
    EXPECT_EQ(version.output.find("\u2014"), std::string::npos) << version.output;
    // The newline's first position must also be the last character, so the version is exactly one
    // line.
    EXPECT_EQ(version.output.find('\n'), version.output.size() - 1) << version.output;
    EXPECT_FALSE(fs::exists(dir / "docs"));
}
