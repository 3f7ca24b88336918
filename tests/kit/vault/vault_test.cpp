#include "kit/vault/vault.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <unordered_set>

namespace fs = std::filesystem;
using welmora::Note;
using welmora::Vault;
using welmora::testing::TempDir;

namespace {

std::vector<std::string> paths(const Vault& vault) {
    std::vector<std::string> out;
    for (const Note& n : vault.notes()) out.push_back(n.relativePath);
    return out;
}

}  // namespace

TEST(Note, NameAndFolder) {
    struct Case {
        const char* path;
        const char* name;
        const char* folder;
    };
    for (const Case& c : {Case{"README.md", "README", ""}, Case{"a/b/c.md", "c", "a/b"},
                          Case{"Projects/Plan.md", "Plan", "Projects"}, Case{"a/b.c.md", "b.c", "a"}}) {
        Note n{"/v/" + std::string(c.path), c.path};
        EXPECT_EQ(n.name(), c.name) << c.path;
        EXPECT_EQ(n.folder(), c.folder) << c.path;
        EXPECT_EQ(n.id(), c.path);
    }
}

TEST(Note, MarkdownPathsByLowercasedExtension) {
    for (const char* yes : {"A.MD", "b.Markdown", "c.mdown", "d.mkd", "x/y.md"}) EXPECT_TRUE(Note::isMarkdownPath(yes)) << yes;
    for (const char* no : {"c.txt", "d.md.bak", "md", "x.md/y", "e."}) EXPECT_FALSE(Note::isMarkdownPath(no)) << no;
}

TEST(Note, EqualityAndHashCoverBothFields) {
    Note a{"/v/a.md", "a.md"};
    Note b{"/v/./a.md", "a.md"};
    EXPECT_NE(a, b);
    std::unordered_set<Note> set{a, b, a};
    EXPECT_EQ(set.size(), 2u);
}

TEST(Vault, NaturalOrderOverWholeRelativePaths) {
    TempDir dir;
    for (const char* f : {"Note 10.md", "note 1.md", "Note 2.md", "c/x.md", "a.md"}) dir.write(f, "x");
    Vault vault(dir.path());
    EXPECT_EQ(paths(vault), (std::vector<std::string>{"a.md", "c/x.md", "note 1.md", "Note 2.md", "Note 10.md"}));
}

TEST(Vault, SelectsMarkdownAndSkipsHiddenEntries) {
    TempDir dir;
    for (const char* f : {"A.MD", "b.Markdown", "c.txt", "d.md.bak", ".draft.md", "x/.config/y.md", ".trash/t.md",
                          "x/z.mkd", "Archive.md/inner.md"}) {
        dir.write(f, "x");
    }
    Vault vault(dir.path());
    // A folder named like a note is entered but is no note itself.
    EXPECT_EQ(paths(vault), (std::vector<std::string>{"A.MD", "Archive.md/inner.md", "b.Markdown", "x/z.mkd"}));
    const Note* note = vault.note("x/z.mkd");
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->url, dir.path() / "x/z.mkd");
}

TEST(Vault, LookupIsExact) {
    TempDir dir;
    dir.write("Plan.md", "x");
    Vault vault(dir.path());
    EXPECT_NE(vault.note("Plan.md"), nullptr);
    for (const char* miss : {"plan.md", "/Plan.md", "./Plan.md", "Plan"}) EXPECT_EQ(vault.note(miss), nullptr) << miss;
}

TEST(Vault, MissingOrEmptyFolderGivesNoNotes) {
    TempDir dir;
    Vault empty(dir.path());
    EXPECT_TRUE(empty.notes().empty());
    Vault missing(dir / "nope");
    EXPECT_TRUE(missing.notes().empty());
    EXPECT_EQ(missing.note("a.md"), nullptr);
}

TEST(Vault, RootIsStandardized) {
    TempDir dir;
    fs::create_directories(dir / "notes/sub");
    dir.write("notes/a.md", "x");
    Vault vault(dir.path() / "notes/./sub/..");
    EXPECT_EQ(vault.root(), dir.path() / "notes");
    EXPECT_EQ(paths(vault), std::vector<std::string>{"a.md"});
}

TEST(Vault, RelativePathsHoldEveryFolderBelowTheRootHoweverTheRootIsSpelled) {
    TempDir dir;
    dir.write("notes/deep/er/Plan.md", "x");
    dir.write("notes/Top.md", "x");
    for (const std::string& spelling : {(dir.path() / "notes").string(), (dir.path() / "notes").string() + "/",
                                        (dir.path() / "notes").string() + "//", (dir.path() / "notes/deep/..").string()}) {
        Vault vault(spelling);
        EXPECT_EQ(paths(vault), (std::vector<std::string>{"deep/er/Plan.md", "Top.md"})) << spelling;
        const Note* plan = vault.note("deep/er/Plan.md");
        ASSERT_NE(plan, nullptr) << spelling;
        EXPECT_EQ(plan->url.lexically_normal(), dir.path() / "notes/deep/er/Plan.md");
    }
}

TEST(Vault, ReindexSeesChanges) {
    TempDir dir;
    dir.write("a.md", "x");
    Vault vault(dir.path());
    dir.write("b.md", "x");
    fs::remove(dir / "a.md");
    EXPECT_EQ(paths(vault), std::vector<std::string>{"a.md"});
    EXPECT_EQ(vault.reindex(), vault.notes());
    EXPECT_EQ(paths(vault), std::vector<std::string>{"b.md"});
    EXPECT_EQ(vault.note("a.md"), nullptr);
}

TEST(Vault, RelativePathComparesWholeComponents) {
    struct Case {
        const char* file;
        std::optional<std::string> expected;
    };
    for (const Case& c : {Case{"/v/notes/sub/a.md", "sub/a.md"}, Case{"/v/notes", ""}, Case{"/v/notes/", ""},
                          Case{"/v/notes/x/../b.md", "b.md"}, Case{"/elsewhere/b.md", std::nullopt},
                          Case{"/v/notes2/c.md", std::nullopt}, Case{"/v/notes/../c.md", std::nullopt},
                          Case{"/v", std::nullopt}}) {
        EXPECT_EQ(Vault::relativePath(c.file, "/v/notes"), c.expected) << c.file;
        EXPECT_EQ(Vault::relativePath(c.file, "/v/notes/"), c.expected) << c.file;
    }
}

TEST(Vault, InvalidUTF8NamesAreSkipped) {
    TempDir dir;
    dir.write("good.md", "x");
    dir.write(std::string("bad\xff.md"), "x");
    dir.write(std::string("dir\xfe/inner.md"), "x");
    Vault vault(dir.path());
    EXPECT_EQ(paths(vault), std::vector<std::string>{"good.md"});
}

TEST(Vault, SymlinksLeavingTheVaultAreNoNotes) {
    TempDir outside;
    outside.write("secret.md", "x");
    outside.write("folder/deep.md", "x");
    TempDir dir;
    dir.write("real.md", "x");
    fs::create_symlink(outside / "secret.md", dir / "escape.md");
    fs::create_symlink(dir / "real.md", dir / "inside.md");
    fs::create_symlink(outside / "folder", dir / "linked");
    fs::create_symlink(dir / "missing.md", dir / "dangling.md");
    Vault vault(dir.path());
    EXPECT_EQ(paths(vault), (std::vector<std::string>{"inside.md", "real.md"}));
}
