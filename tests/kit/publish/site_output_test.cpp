// The output folder of a site build: which folders a build may replace, that a refused one is
// left exactly as it was, and how the staging folder beside it takes its place: whole, only when
// committed, and never left behind.
#include "kit/publish/site_output.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

namespace fs = std::filesystem;
using welmora::testing::TempDir;

namespace welmora::SiteBuilder {
namespace {

void writeEarlierBuild(const TempDir& dir, const std::string& folder) {
    for (const char* file : {"404.html", "search.json", "graph.json", "graph.html", "index.html", "old_note.html"}) {
        dir.write(folder + "/" + file, std::string("old ") + file);
    }
    dir.write(folder + "/assets/reader.css", "old css");
}

// Every entry below `folder` (folders end with "/") with the bytes of each file.
std::map<std::string, std::string> contentsOf(const fs::path& folder) {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).generic_string();
        if (entry.is_directory()) {
            found[name + "/"] = "";
        } else {
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            found[name] = bytes.str();
        }
    }
    return found;
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(SiteOutput, RefusesFoldersItMustNotEmpty) {
    TempDir dir;
    dir.write("vault/a.md", "a");
    dir.write("home/keep.txt", "mine");
    dir.write("other/keep.txt", "mine");
    dir.write("vault/_notasite/keep.txt", "mine");
    dir.write("file.txt", "a file");
    fs::create_symlink(dir / "vault", dir / "vault-link");
    const fs::path vault = dir / "vault";
    struct Row {
        fs::path output;
        std::string reason;
    };
    const std::vector<Row> rows = {
        {"/", "root of the file system"},
        {dir / "home", "home folder"},
        {dir / "home/../home/", "home folder"},
        {vault, "vault folder"},
        {dir / "vault-link", "vault folder"},
        {dir.path(), "vault folder"},  // holds the vault
        {vault / "..", "vault folder"},
        {dir / "other", "not an earlier site build"},
        {vault / "_notasite", "not an earlier site build"},
        {dir / "file.txt", "not a folder"},
    };
    const std::vector<std::string> before = namesIn(dir.path());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.output.string());
        try {
            SiteStaging staging(row.output, vault, dir / "home");
            ADD_FAILURE() << "accepted";
        } catch (const SiteOutputError& error) {
            EXPECT_NE(std::string(error.what()).find(row.reason), std::string::npos) << error.what();
        }
        EXPECT_THROW(checkOutputFolder(row.output, vault, dir / "home"), SiteOutputError);
    }
    EXPECT_EQ(dir.read("home/keep.txt"), "mine");
    EXPECT_EQ(dir.read("other/keep.txt"), "mine");
    EXPECT_EQ(dir.read("vault/a.md"), "a");
    EXPECT_EQ(dir.read("file.txt"), "a file");
    EXPECT_EQ(namesIn(dir.path()), before);  // no staging folder was made beside any of them
    EXPECT_EQ(namesIn(vault), (std::vector<std::string>{"_notasite", "a.md"}));
}

TEST(SiteOutput, ACommittedSiteReplacesEarlierBuildsWhole) {
    TempDir dir;
    dir.write("vault/a.md", "a");
    writeEarlierBuild(dir, "vault/_site");
    writeEarlierBuild(dir, "elsewhere/site");
    fs::create_directories(dir / "empty");
    for (const fs::path& output : {dir / "vault/_site", dir / "elsewhere/site", dir / "empty", dir / "new/deeper/site"}) {
        SCOPED_TRACE(output.string());
        SiteStaging staging(output, dir / "vault", dir / "home");
        EXPECT_TRUE(fs::is_directory(staging.assets()));
        EXPECT_TRUE(fs::is_empty(staging.assets()));
        EXPECT_EQ(staging.folder().parent_path(), output.parent_path());
        EXPECT_TRUE(staging.folder().filename().string().starts_with("."));  // hidden from the vault
        staging.write("index.html", "new home");
        staging.write("assets/reader.css", "new css");
        staging.commit();
        EXPECT_EQ(contentsOf(output), (std::map<std::string, std::string>{
                                          {"assets/", ""}, {"assets/reader.css", "new css"}, {"index.html", "new home"}}));
        // Neither the staging folder nor the previous site is left beside the output.
        for (const std::string& name : namesIn(output.parent_path())) EXPECT_FALSE(name.starts_with(".")) << name;
    }
    EXPECT_EQ(dir.read("vault/a.md"), "a");
}

// A build that ends before its commit (a failed write, a stop request) leaves the previous site
// byte for byte and no staging folder.
TEST(SiteOutput, AnUncommittedSiteLeavesThePreviousOneAsItWas) {
    TempDir dir;
    dir.write("vault/a.md", "a");
    writeEarlierBuild(dir, "out/site");
    const std::map<std::string, std::string> before = contentsOf(dir / "out/site");
    {
        SiteStaging staging(dir / "out/site", dir / "vault", dir / "home");
        staging.write("index.html", "half a new site");
        staging.write("404.html", "new");
        EXPECT_THROW(staging.write("../escape.html", "x"), IOError);
        EXPECT_THROW(staging.write("missing/folder.html", "x"), IOError);
        EXPECT_EQ(contentsOf(dir / "out/site"), before);  // nothing shows before the commit
    }
    EXPECT_EQ(contentsOf(dir / "out/site"), before);
    EXPECT_EQ(namesIn(dir / "out"), std::vector<std::string>{"site"});
}

// The folders a killed build left are removed by the next build of the same output; one that a
// running build holds, and those of other outputs, stay.
TEST(SiteOutput, StagingFoldersOfKilledBuildsGo) {
    TempDir dir;
    dir.write("vault/a.md", "a");
    writeEarlierBuild(dir, "out/site");
    dir.write("out/.site.welmora-staging-0123456789abcdef/index.html", "killed mid-build");
    dir.write("out/.site.welmora-old-0123456789abcdef/index.html", "killed mid-removal");
    dir.write("out/.other.welmora-staging-0123456789abcdef/index.html", "another output's");
    dir.write("out/.site.keep", "not ours");
    SiteStaging running(dir / "out/site", dir / "vault", dir / "home");
    const std::string runningName = running.folder().filename().string();
    {
        SiteStaging next(dir / "out/site", dir / "vault", dir / "home");
        std::vector<std::string> names = namesIn(dir / "out");
        std::vector<std::string> expected = {".other.welmora-staging-0123456789abcdef", ".site.keep", runningName,
                                             next.folder().filename().string(), "site"};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names, expected);
    }
}

// An output folder reached through a symbolic link: the link stays and the folder it leads to
// holds the new site.
TEST(SiteOutput, ALinkToTheOutputFolderStays) {
    TempDir dir;
    dir.write("vault/a.md", "a");
    writeEarlierBuild(dir, "real/site");
    fs::create_symlink(dir / "real/site", dir / "site-link");
    SiteStaging staging(dir / "site-link", dir / "vault", dir / "home");
    EXPECT_EQ(staging.output(), fs::canonical(dir / "real/site"));
    staging.write("index.html", "new");
    staging.commit();
    EXPECT_TRUE(fs::is_symlink(dir / "site-link"));
    EXPECT_EQ(dir.read("site-link/index.html"), "new");
    EXPECT_FALSE(fs::exists(dir / "real/site/old_note.html"));
}

}  // namespace
}  // namespace welmora::SiteBuilder
