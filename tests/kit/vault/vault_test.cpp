#include "kit/vault/vault.hpp"

#include "kit/vault/index_update.hpp"
#include "support/descriptor_shortage.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <sys/resource.h>
#include <unistd.h>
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

// Lowers the limit on open files so that exactly `spare` more can be opened, until destroyed:
// every free descriptor number below the new limit is one of the `spare` taken here and given back.
class OpenFileBudget {
public:
    explicit OpenFileBudget(int spare) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        std::vector<int> taken;
        for (int i = 0; i < spare; ++i) taken.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(taken.back()) + 1;
        for (int fd : taken) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~OpenFileBudget() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    OpenFileBudget(const OpenFileBudget&) = delete;
    OpenFileBudget& operator=(const OpenFileBudget&) = delete;

private:
    rlimit saved_{};
};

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

// The one test every caller (the site's home page, the lint vocabulary) asks.
TEST(Note, RootIndexIsIndexMdAtTheRootInAnyCase) {
    const std::pair<std::string, bool> cases[] = {
        {"index.md", true},        {"Index.md", true},       {"INDEX.MD", true},      {"iNdEx.Md", true},
        {"notes/index.md", false}, {"index.markdown", false}, {"index.md.md", false}, {"xindex.md", false},
        {"index", false},          {"", false},               {"\u0130ndex.md", false},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(Note::isRootIndex(path), expected) << path;
        EXPECT_EQ((Note{"/v/" + path, path}.isRootIndex()), expected) << path;
    }
}

TEST(Note, EqualityAndHashCoverBothFields) {
    Note a{"/v/a.md", "a.md"};
    Note b{"/v/./a.md", "a.md"};
    EXPECT_NE(a, b);
    std::unordered_set<Note> set{a, b, a};
    EXPECT_EQ(set.size(), 2u);
    // Paths that compare equal hash equal.
    Note c{"/v//a.md", "a.md"};
    EXPECT_EQ(a, c);
    EXPECT_EQ(std::hash<Note>{}(a), std::hash<Note>{}(c));
    set.insert(c);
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

// The walk's rule for names, which whatever publishes or inlines the vault's files asks too:
// hidden names, "." and "..", empty names and names that are not UTF-8 are no part of the vault,
// and neither is any path through one.
TEST(Vault, TheNamesTheWalkTakes) {
    const std::vector<std::pair<std::string, bool>> names = {
        {"a.md", true}, {"pic.png", true}, {"a b", true}, {"x.", true},    {"", false},
        {".", false},   {"..", false},     {".git", false}, {".x.png", false}, {"caf\xe9", false},
    };
    for (const auto& [name, taken] : names) EXPECT_EQ(Vault::isEntryName(name), taken) << name;
    const std::vector<std::pair<std::string, bool>> paths = {
        {"", true},           {"a/b.png", true},    {"a/.git/config", false}, {".secret/key", false},
        {"a//b", false},      {"/a", false},        {"a/", false},            {"a/../b", false},
        {"a/b/.c.png", false}, {"caf\xe9/x", false},
    };
    for (const auto& [path, taken] : paths) EXPECT_EQ(Vault::isVaultPath(path), taken) << path;
}

// A path that names a folder, in the list or on disk now, stands for every note below it: an
// update by the paths of a folder that moved, went or came gives the list a walk would give.
TEST(Vault, AFolderPathStandsForTheNotesBelowIt) {
    TempDir dir;
    for (const char* f : {"work/a.md", "work/deep/b.md", "work/c.txt", "home/d.md", "top.md"}) dir.write(f, "x");
    Vault vault(dir.path());
    struct Step {
        std::function<void()> change;
        std::vector<std::string> paths;  // as told
    };
    const Step steps[] = {
        {[&] { fs::rename(dir / "work", dir / "home/work"); }, {"work", "home/work"}},
        {[&] { fs::remove_all(dir / "home/work/deep"); }, {"home/work/deep"}},
        {[&] { dir.write("fresh/one.md", "x"), dir.write("fresh/two/three.md", "x"), dir.write("fresh/.hidden/no.md", "x"); }, {"fresh"}},
        {[&] { dir.write("quiet/.hidden/no.md", "x"); }, {"quiet/.hidden", "quiet"}},
        {[&] { fs::rename(dir / "home", dir / "Home 2"); }, {"home", "Home 2", "Home 2/work/a.md"}},
        {[&] { fs::remove_all(dir / "fresh"); }, {"fresh", "fresh/one.md"}},
    };
    for (const Step& step : steps) {
        step.change();
        vault.update(step.paths);
        EXPECT_EQ(paths(vault), paths(Vault(dir.path()))) << step.paths.front();
    }
    EXPECT_EQ(paths(vault), (std::vector<std::string>{"Home 2/d.md", "Home 2/work/a.md", "top.md"}));
}

// Notes come, go and move a few at a time among folders: after each step the list, the lookup by
// path and the place a path takes in the list are those of the folder read afresh, both in the
// vault brought up to date and in a copy made with the change.
TEST(Vault, UpdatesAnswerAsTheFolderReadAfresh) {
    TempDir dir;
    const std::vector<std::string> names = {"a/x.md", "a/X.md", "b/x.md", "y 2.md", "y 10.md", "b/c/z.md", "b/c/Z 1.md", "q.md"};
    for (const char* name : {"a/x.md", "y 2.md", "b/c/z.md"}) dir.write(name, "x");
    auto vault = std::make_unique<Vault>(dir.path());
    std::mt19937 random(20261215);
    auto pick = [&] { return names[std::uniform_int_distribution<std::size_t>(0, names.size() - 1)(random)]; };
    std::vector<std::string> gone;
    for (int step = 0; step < 80; ++step) {
        std::vector<std::string> told;
        for (int n = std::uniform_int_distribution<int>(1, 3)(random); n > 0; --n) {
            const std::string from = pick(), to = pick();
            if (!fs::exists(dir / from)) {
                dir.write(from, "x");
            } else if (step % 2 == 0) {
                fs::remove(dir / from);
            } else if (!fs::exists(dir / to)) {
                fs::create_directories((dir / to).parent_path());
                fs::rename(dir / from, dir / to);
            }
            told.insert(told.end(), {from, to});
        }
        const Vault::Change change = vault->changesFor(told);
        auto copied = std::make_unique<Vault>(*vault, change);
        vault->apply(change);
        const Vault fresh(dir.path());
        SCOPED_TRACE("step " + std::to_string(step));
        for (const Vault* updated : {vault.get(), copied.get()}) {
            ASSERT_EQ(paths(*updated), paths(fresh));
            for (std::size_t i = 0; i < fresh.notes().size(); ++i) {
                const Note& note = fresh.notes()[i];
                const Note* found = updated->note(note.relativePath);
                ASSERT_NE(found, nullptr) << note.relativePath;
                EXPECT_EQ(*found, note);
                EXPECT_EQ(Vault::placeIn(updated->notes(), note.relativePath), i) << note.relativePath;
            }
            for (const std::string& name : names) {
                if (!fs::exists(dir / name)) {
                    EXPECT_EQ(updated->note(name), nullptr) << name;
                }
            }
        }
        vault = std::move(copied);
    }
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

TEST(Vault, AFolderThatCannotBeOpenedIsPassedOverAndTheWalkGoesOn) {
    // Each of "one" and "two" holds a folder and a note under the same two names, swapped, so
    // whichever order the folder lists them in, in one of the two the folder comes first.
    if (::geteuid() == 0) GTEST_SKIP() << "root opens every folder whatever its permissions";
    TempDir dir;
    for (const char* f : {"one/a.md/x.md", "one/b.md", "two/a.md", "two/b.md/y.md", "top.md"}) dir.write(f, "x");
    Vault vault(dir.path());
    ASSERT_EQ(paths(vault), (std::vector<std::string>{"one/a.md/x.md", "one/b.md", "top.md", "two/a.md", "two/b.md/y.md"}));
    fs::permissions(dir / "one/a.md", fs::perms::none);
    fs::permissions(dir / "two/b.md", fs::perms::none);
    vault.reindex();
    fs::permissions(dir / "one/a.md", fs::perms::owner_all);
    fs::permissions(dir / "two/b.md", fs::perms::owner_all);
    EXPECT_EQ(paths(vault), (std::vector<std::string>{"one/b.md", "top.md", "two/a.md"}));
}

TEST(Vault, OutOfDescriptorsTheListingFailsForNowAndKeepsItsNotes) {
    // A folder that cannot be opened for want of descriptors says nothing of the notes in it:
    // the walk fails with an error that says so, where it would have dropped them (or, at the
    // root, made an empty vault), and the list stays as it was. With room for the root and one
    // folder below it, the folders "one/a.md" and "two/b.md" are the ones that fail.
    TempDir dir;
    for (const char* f : {"one/a.md/x.md", "one/b.md", "two/a.md", "two/b.md/y.md", "top.md"}) dir.write(f, "x");
    Vault vault(dir.path());
    const std::vector<std::string> all = {"one/a.md/x.md", "one/b.md", "top.md", "two/a.md", "two/b.md/y.md"};
    ASSERT_EQ(paths(vault), all);
    const auto temporary = [](const std::function<void()>& call) {
        try {
            call();
        } catch (const welmora::IOError& error) {
            return error.isTemporary();
        }
        return false;
    };
    welmora::testing::meetErrorTypes();
    {
        OpenFileBudget budget(2);
        EXPECT_TRUE(temporary([&] { vault.reindex(); }));
    }
    EXPECT_EQ(paths(vault), all);
    bool made = false, updated = false, read = false;
    welmora::testing::withoutDescriptors([&] {
        made = temporary([&] { Vault again(dir.path()); });
        updated = temporary([&] { vault.update({"one/b.md", "one/a.md", "top.md"}); });
        read = temporary([&] { welmora::IndexUpdate::read(vault, {"top.md"}); });
    });
    EXPECT_TRUE(made);
    EXPECT_TRUE(updated);
    EXPECT_TRUE(read);
    EXPECT_EQ(paths(vault), all);
    EXPECT_EQ(paths(Vault(dir.path())), all);
}

TEST(Vault, ARootThatIsALinkIsWalked) {
    TempDir dir;
    dir.write("real/sub/a.md", "x");
    fs::create_symlink(dir / "real", dir / "linked");
    Vault vault(dir / "linked");
    EXPECT_EQ(paths(vault), std::vector<std::string>{"sub/a.md"});
    EXPECT_EQ(vault.notes().at(0).url, dir / "linked/sub/a.md");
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
