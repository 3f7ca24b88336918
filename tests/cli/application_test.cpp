// Starting `welmora` without a command and without a display: there can be no window, so it sets
// up the example vault in the user's documents folder and says where it is.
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

welmora::process::Result start(const TempDir& dir, const std::string& documents) {
    return welmora::testing::runWelmora({}, dir.path(),
                                        {"XDG_DOCUMENTS_DIR=" + documents, "DISPLAY=", "WAYLAND_DISPLAY="}, dir.path());
}

}  // namespace

TEST(Application, CreatesTheExampleVaultInTheDocumentsFolder) {
    struct Case {
        const char* name;
        std::string documents;  // XDG_DOCUMENTS_DIR
        std::string expected;   // below the temporary folder
    };
    TempDir dir;
    const Case cases[] = {
        {"documents variable", (dir / "docs").string(), "docs/Welmora Example"},
        {"no variable", "", "home/Documents/Welmora Example"},
        {"relative variable is not a folder", "docs", "home/Documents/Welmora Example"},
    };
    for (const auto& c : cases) {
        auto run = start(dir, c.documents);
        fs::path vault = dir / c.expected;
        EXPECT_EQ(run.exitCode, 0) << c.name << run.errorOutput;
        EXPECT_EQ(run.output, "Example vault: " + vault.string() + "\nThe Welmora window needs a display ($DISPLAY or $WAYLAND_DISPLAY).\n") << c.name;
        EXPECT_TRUE(fs::is_regular_file(vault / "index.md")) << c.name;
        EXPECT_TRUE(fs::is_regular_file(vault / "diagram.svg")) << c.name;
    }
}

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
    dir.write("docs", "a file where the folder should be");
    auto run = start(dir, (dir / "docs").string());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.output, "");
    EXPECT_TRUE(run.errorOutput.starts_with("welmora: cannot create folder ")) << run.errorOutput;
}
