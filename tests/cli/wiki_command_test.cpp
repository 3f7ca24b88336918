// "welmora wiki init" run as a program: the files it reports, a second run that writes nothing,
// --force, and its usage and failure messages.
#include "kit/support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/welmora_run.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using welmora::testing::TempDir;

namespace {

std::string written(const fs::path& folder) {
    return "Scaffolded LLM wiki in " + folder.string() +
           ":\n  CLAUDE.md\n  index.md\n  log.md\n  sources/README.md\n";
}

std::string present(const fs::path& folder) {
    return "Wiki files already present in " + folder.string() + " (use --force to overwrite). Nothing written.\n";
}

TEST(WikiCommand, InitWritesOnceAndAgainWithForce) {
    TempDir dir;
    fs::create_directories(dir / "cwd");
    const fs::path cwd = dir / "cwd";
    const struct {
        std::vector<std::string> args;
        std::string output;
    } steps[] = {
        {{"init"}, written(cwd)},
        {{"init"}, present(cwd)},
        {{"init", "."}, present(cwd)},
        {{"init", "--force"}, written(cwd)},
        {{"init", "sub/wiki"}, written(cwd / "sub/wiki")},
        {{"init", "--force", "./sub/../sub/wiki/"}, written(cwd / "sub/wiki")},
        {{"init", (dir / "abs").string()}, written(dir / "abs")},
        {{"init", (dir / "abs").string()}, present(dir / "abs")},
    };
    for (const auto& step : steps) {
        std::vector<std::string> args = {"wiki"};
        args.insert(args.end(), step.args.begin(), step.args.end());
        welmora::process::Result run = welmora::testing::runWelmora(args, dir / "home", {}, cwd);
        const std::string name = step.args.back();
        EXPECT_EQ(run.exitCode, 0) << name << ": " << run.errorOutput;
        EXPECT_EQ(run.output, step.output) << name;
        EXPECT_EQ(run.errorOutput, "") << name;
    }
    EXPECT_TRUE(fs::is_regular_file(cwd / "sources/README.md"));
    EXPECT_TRUE(fs::is_regular_file(dir / "abs/log.md"));
    EXPECT_TRUE(dir.read("cwd/sub/wiki/CLAUDE.md").starts_with("# LLM Wiki"));
}

TEST(WikiCommand, UsageAndFailure) {
    TempDir dir;
    dir.write("file", "not a folder");
    const std::string usage = "usage: welmora wiki init [dir] [--force]\n";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string error;  // its beginning when it ends with "..."
    } cases[] = {
        {{}, 2, usage},
        {{"make"}, 2, usage},
        {{"Init"}, 2, usage},
        {{"--force", "init"}, 2, usage},
        {{"init", "--forse"}, 2, usage},
        {{"init", "file"}, 1, "wiki init failed: cannot create " + (dir / "file").string() + ": Not a directory\n"},
        {{"init", "file/below"}, 1, "wiki init failed: cannot create " + (dir / "file/below").string() + ": Not a directory\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"wiki"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        welmora::process::Result run = welmora::testing::runWelmora(args, dir / "home", {}, dir.path());
        const std::string name = c.args.empty() ? "(nothing)" : c.args.back();
        EXPECT_EQ(run.exitCode, c.status) << name;
        EXPECT_EQ(run.output, "") << name;
        if (c.error.ends_with("...")) {
            EXPECT_TRUE(run.errorOutput.starts_with(c.error.substr(0, c.error.size() - 3))) << name << ": " << run.errorOutput;
            EXPECT_TRUE(run.errorOutput.ends_with("\n")) << name;
        } else {
            EXPECT_EQ(run.errorOutput, c.error) << name;
        }
    }
    EXPECT_EQ(dir.read("file"), "not a folder");
    EXPECT_FALSE(fs::exists(dir / "CLAUDE.md"));
}

}  // namespace
