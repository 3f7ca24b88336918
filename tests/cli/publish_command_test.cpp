// "welmora publish": the options, the report of a build, and a refused output folder.
#include "cli/publish_command.hpp"

#include "support/temp_dir.hpp"
#include "support/welmora_run.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using welmora::testing::runWelmora;
using welmora::testing::TempDir;

namespace welmora::WelmoraCLI {
namespace {

TEST(PublishOptions, ReadsEveryOption) {
    PublishOptions options = parsePublishOptions({"/v", "--out", "/o", "--base-url", "https://x.org", "--contact", "a@b.c", "--all"});
    EXPECT_EQ(options.vault, fs::path("/v"));
    EXPECT_EQ(options.output, fs::path("/o"));
    EXPECT_EQ(options.baseURL, "https://x.org");
    EXPECT_EQ(options.contact, "a@b.c");
    EXPECT_TRUE(options.all);
    PublishOptions defaults = parsePublishOptions({"/v"});
    EXPECT_EQ(defaults.output, fs::path("/v/_site"));
    EXPECT_FALSE(defaults.baseURL.has_value());
    EXPECT_FALSE(defaults.all);
    EXPECT_THROW(parsePublishOptions({"/v", "--force"}), UsageError);
}

TEST(PublishCommand, BuildsTheSiteOrSaysWhyNot) {
    TempDir dir;
    fs::copy(fs::path(WELMORA_FIXTURES_DIR) / "site", dir / "vault", fs::copy_options::recursive);
    process::Result built = runWelmora({"publish", (dir / "vault").string()}, dir / "home");
    EXPECT_EQ(built.exitCode, 0) << built.errorOutput;
    EXPECT_EQ(built.output, "Published 4 notes (1 images) to " + (dir / "vault/_site").string() + "\n");
    EXPECT_TRUE(fs::exists(dir / "vault/_site/notes_Plan.html"));

    dir.write("other/keep.txt", "mine");
    struct Row {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Row> rows = {
        {{"publish", (dir / "vault").string(), "--out", (dir / "vault").string()}, "publish failed: cannot publish to "},
        {{"publish", (dir / "vault").string(), "--out", (dir / "other").string()}, "publish failed: cannot publish to "},
        {{"publish", (dir / "missing").string()}, "publish failed: no folder at "},
    };
    for (const Row& row : rows) {
        process::Result refused = runWelmora(row.args, dir / "home");
        EXPECT_EQ(refused.exitCode, 1) << row.args.back();
        EXPECT_TRUE(refused.errorOutput.starts_with(row.message)) << refused.errorOutput;
    }
    EXPECT_EQ(dir.read("other/keep.txt"), "mine");
    EXPECT_TRUE(fs::exists(dir / "vault/index.md"));
}

TEST(PublishCommand, TheSiteIsNamedAfterTheFolderHoweverItIsSpelled) {
    TempDir dir;
    fs::copy(fs::path(WELMORA_FIXTURES_DIR) / "site", dir / "vault", fs::copy_options::recursive);
    struct Row {
        std::vector<std::string> args;
        fs::path workingDirectory;
    };
    const std::vector<Row> rows = {
        {{"publish", "vault/", "--out", (dir / "out").string()}, dir.path()},
        {{"publish", ".", "--out", (dir / "out").string()}, dir / "vault"},
        {{"publish", "./vault/../vault//", "--out", (dir / "out").string()}, dir.path()},
    };
    for (const Row& row : rows) {
        process::Result built = runWelmora(row.args, dir / "home", {}, row.workingDirectory);
        ASSERT_EQ(built.exitCode, 0) << built.errorOutput;
        const std::string listing = dir.read("out/all.html");
        EXPECT_NE(listing.find("<title>vault</title>"), std::string::npos) << row.args[1];
        EXPECT_NE(listing.find("<a class=\"site-header-title\" href=\"index.html\">vault</a>"), std::string::npos) << row.args[1];
        EXPECT_NE(dir.read("out/notes_Plan.html").find("<title>Plan \u2014 vault</title>"), std::string::npos) << row.args[1];
    }
}

}  // namespace
}  // namespace welmora::WelmoraCLI
