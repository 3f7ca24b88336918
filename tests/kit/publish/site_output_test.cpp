// The output folder of a site build: which folders a build may empty, and that a refused one is
// left exactly as it was.
#include "kit/publish/site_output.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using welmora::testing::TempDir;

namespace welmora::SiteBuilder {
namespace {

void writeEarlierBuild(const TempDir& dir, const std::string& folder) {
    for (const char* file : {"404.html", "search.json", "graph.json", "graph.html", "index.html", "old_note.html"}) {
        dir.write(folder + "/" + file, "x");
    }
    dir.write(folder + "/assets/reader.css", "x");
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
    for (const Row& row : rows) {
        SCOPED_TRACE(row.output.string());
        try {
            prepareOutputFolder(row.output, vault, dir / "home");
            ADD_FAILURE() << "accepted";
        } catch (const SiteOutputError& error) {
            EXPECT_NE(std::string(error.what()).find(row.reason), std::string::npos) << error.what();
        }
    }
    EXPECT_EQ(dir.read("home/keep.txt"), "mine");
    EXPECT_EQ(dir.read("other/keep.txt"), "mine");
    EXPECT_EQ(dir.read("vault/a.md"), "a");
    EXPECT_EQ(dir.read("file.txt"), "a file");
}

TEST(SiteOutput, EmptiesEarlierBuildsAndMakesNewFolders) {
    TempDir dir;
    dir.write("vault/a.md", "a");
    writeEarlierBuild(dir, "vault/_site");
    writeEarlierBuild(dir, "elsewhere/site");
    fs::create_directories(dir / "empty");
    for (const fs::path& output : {dir / "vault/_site", dir / "elsewhere/site", dir / "empty", dir / "new/deeper/site"}) {
        SCOPED_TRACE(output.string());
        prepareOutputFolder(output, dir / "vault", dir / "home");
        EXPECT_TRUE(fs::is_directory(output / "assets"));
        EXPECT_FALSE(fs::exists(output / "old_note.html"));
        EXPECT_TRUE(fs::is_empty(output / "assets"));
    }
    EXPECT_EQ(dir.read("vault/a.md"), "a");
}

}  // namespace
}  // namespace welmora::SiteBuilder
