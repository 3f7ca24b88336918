// The vault service's reads: confinement of every path, note records, lists, paging, search,
// tags, suggestions and lint, over real folders.
#include "server/vault_service.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

namespace fs = std::filesystem;
using welmora::testing::TempDir;

namespace welmora {
namespace {

using Kind = VaultServiceError::Kind;

// Runs the operation and returns the kind of the VaultServiceError it throws, or nothing if it
// returns normally; any other exception, such as IOError, is not caught and passes on to the test.
std::optional<Kind> failureOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const VaultServiceError& error) {
        return error.kind();
    }
    return std::nullopt;
}

// Keeps the listing's order, so comparing with a vector checks the order as well as the members.
std::vector<std::string> paths(const std::vector<NoteSummaryDTO>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.path);
    return out;
}

// Each test gets its own temporary folder with an empty "vault" inside it; `dir` is declared
// before `vault` because `vault` is built from it.
class VaultServiceTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path vault = dir / "vault";
    void SetUp() override { fs::create_directories(vault); }
    void write(std::string_view rel, std::string_view text) { dir.write("vault/" + std::string(rel), text); }
};

TEST_F(VaultServiceTest, PathsAreConfinedToTheVaultAndReportedInStandardForm) {
    write("a/b.md", "b");
    write(" x.md", "leading space");
    write("etc/passwd", "inside");
    fs::create_directories(dir / "vault2");
    dir.write("vault2/x.md", "sibling");
    dir.write("outside.md", "secret");
    // out.md points outside the vault, up points at the folder that holds the vault, and alias.md
    // is a relative link to a/b.md that stays inside.
    fs::create_symlink(dir / "outside.md", vault / "out.md");
    fs::create_symlink(dir.path(), vault / "up");
    fs::create_symlink("a/b.md", vault / "alias.md");
    VaultService service(vault);

    struct Row {
        std::string path;
        std::optional<std::string> reported;  // nothing: refused as invalidPath
    };
    const std::vector<Row> rows = {
        {"a/b.md", "a/b.md"},
        {" a/b.md", "a/b.md"},
        {"\ta/b.md ", "a/b.md"},
        {"/a/b.md", "a/b.md"},
        {"//a/b.md", "a/b.md"},
        {"a/c/../b.md", "a/b.md"},
        {"a/./b.md", "a/b.md"},
        {"/ x.md", " x.md"},          // whitespace is trimmed before the slashes go
        {"/etc/passwd", "etc/passwd"},  // an absolute path is read inside the vault
        {"alias.md", "alias.md"},       // a link that stays inside
        {"../outside.md", std::nullopt},
        {"a/../../outside.md", std::nullopt},
        {"../vault2/x.md", std::nullopt},
        {"out.md", std::nullopt},       // a link whose real location is outside
        {"up/outside.md", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"///", std::nullopt},
        {std::string("a/b.md\0x", 8), std::nullopt},
        {"a/\x01" "b.md", std::nullopt},
    };
    // A path that is refused must be refused as invalidPath by every read tried here, never as
    // notFound, so a path outside the vault is not told apart from a missing one.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        if (row.reported) {
            EXPECT_EQ(service.readNote(row.path).path, *row.reported);
        } else {
            EXPECT_EQ(failureOf([&] { service.readNote(row.path); }), Kind::invalidPath);
            EXPECT_EQ(failureOf([&] { service.outgoingLinks(row.path); }), Kind::invalidPath);
            EXPECT_EQ(failureOf([&] { service.backlinks(row.path); }), Kind::invalidPath);
            EXPECT_EQ(failureOf([&] { service.suggestLinks(row.path); }), Kind::invalidPath);
        }
    }
    // Reading the inside link gives the target's text: a/b.md holds "b".
    EXPECT_EQ(service.readNote("alias.md").content, "b");
    // A path that is valid but names no file is notFound, the other failure kind.
    EXPECT_EQ(failureOf([&] { service.readNote("missing.md"); }), Kind::notFound);
    EXPECT_EQ(failureOf([&] { service.backlinks("missing.md"); }), Kind::notFound);
    EXPECT_EQ(failureOf([&] { service.suggestLinks("missing.md"); }), Kind::notFound);
    // The vault folder itself is no note, like any folder.
    EXPECT_EQ(failureOf([&] { service.readNote("a/.."); }), Kind::invalidPath);
}

// ".." cannot be resolved inside the root and gives nothing, while "Projects/../Secret.md"
// collapses before any allowlist sees it.
TEST_F(VaultServiceTest, StandardizedPathIsWhatAllowlistsAreTestedOn) {
    EXPECT_EQ(VaultService::standardizedPath("Projects/../Secret.md"), "Secret.md");
    EXPECT_EQ(VaultService::standardizedPath("/Projects/a.md"), "Projects/a.md");
    EXPECT_EQ(VaultService::standardizedPath("."), "");
    EXPECT_EQ(VaultService::standardizedPath(".."), std::nullopt);
}

TEST_F(VaultServiceTest, NoteRecordTakesTitleAndTagsFromTheFrontmatterOnly) {
    // The "#" on "#work" is dropped, and the body's #inline does not count as a tag.
    write("Projects/Plan.md", "---\ntitle: The plan\ntags: [\"#work\", road/map]\ncount: 3\n---\nBody #inline [[Target#Part|shown]] ![[pic.png]] [[Nowhere]]\n");
    write("Target.md", "target");
    write("Plain.md", "No block #inline\n");
    write("Odd.md", "---\n- a list\n---\nbody\n");
    write("Numbered.md", "---\ntitle: 42\n---\n");
    write("notes.txt", "plain [[Target]]\n");
    write("bad.md", std::string("\xff\xfe bad", 6));
    VaultService service(vault);

    NoteDTO plan = service.readNote("Projects/Plan.md");
    EXPECT_EQ(plan.name, "Plan");
    EXPECT_EQ(plan.title, "The plan");
    EXPECT_EQ(plan.tags, (std::vector<std::string>{"work", "road/map"}));
    ASSERT_TRUE(plan.frontmatter && plan.frontmatter->object());
    // All three keys are kept, count among them, though only title and tags feed the record.
    EXPECT_EQ(plan.frontmatter->object()->size(), 3u);
    EXPECT_TRUE(plan.content.starts_with("---\ntitle: The plan"));
    EXPECT_GT(plan.stat.size, 0);
    EXPECT_TRUE(plan.stat.modified.has_value());
    // Three links in body order: Target with heading Part and display text, the pic.png embed, and
    // Nowhere, which resolves to no note.
    ASSERT_EQ(plan.outgoingLinks.size(), 3u);
    EXPECT_EQ(plan.outgoingLinks[0].target, "Target");
    EXPECT_EQ(plan.outgoingLinks[0].displayText, "shown");
    EXPECT_EQ(plan.outgoingLinks[0].heading, "Part");
    EXPECT_EQ(plan.outgoingLinks[0].resolvedPath, "Target.md");
    EXPECT_EQ(plan.outgoingLinks[1].kind, "wikilink");  // embeds too
    EXPECT_EQ(plan.outgoingLinks[2].resolvedPath, std::nullopt);
    EXPECT_EQ(plan.outgoingLinks[2].heading, std::nullopt);

    NoteDTO plain = service.readNote("Plain.md");
    EXPECT_EQ(plain.title, std::nullopt);
    EXPECT_TRUE(plain.tags.empty());
    EXPECT_FALSE(plain.frontmatter.has_value());

    // Odd.md's block is a YAML list, and it gives an empty object rather than no frontmatter.
    NoteDTO odd = service.readNote("Odd.md");
    ASSERT_TRUE(odd.frontmatter && odd.frontmatter->object());
    EXPECT_TRUE(odd.frontmatter->object()->empty());
    // A numeric title is not taken as the title.
    EXPECT_EQ(service.readNote("Numbered.md").title, std::nullopt);

    // A .txt file is read as a note too: its name drops the extension and its links resolve.
    NoteDTO text = service.readNote("notes.txt");
    EXPECT_EQ(text.name, "notes");
    EXPECT_EQ(text.outgoingLinks.at(0).resolvedPath, "Target.md");

    // Content that is not UTF-8 fails as an IOError, not as a VaultServiceError.
    EXPECT_THROW(service.readNote("bad.md"), IOError);
    EXPECT_THROW(service.outgoingLinks("bad.md"), IOError);
    EXPECT_EQ(service.outgoingLinks("Projects/Plan.md").total, 3);
}

TEST_F(VaultServiceTest, ListsFolderLevelsAndPages) {
    write("Projects/a.md", "---\ntitle: A\ntags: [x]\n---\n");
    write("Projects/sub/b.md", "b");
    write("ProjectsX/c.md", "c");
    write("root.md", "r");
    // The file with a non-UTF-8 name is left out of every listing: the total of 4 is a.md, b.md,
    // c.md and root.md.
    write(std::string("Projects/\xff.md"), "not UTF-8 named");
    VaultService service(vault);

    // "/Projects " is trimmed and stripped of its slash; without recursion only direct children
    // are listed, and ProjectsX is not taken as a match for the prefix "Projects".
    EXPECT_EQ(paths(service.listNotes(std::string_view("/Projects "), false, 0, 0).items), (std::vector<std::string>{"Projects/a.md"}));
    EXPECT_EQ(paths(service.listNotes(std::string_view("/Projects "), true, 0, 0).items),
              (std::vector<std::string>{"Projects/a.md", "Projects/sub/b.md"}));
    EXPECT_EQ(paths(service.listNotes(std::nullopt, false, 0, 0).items), (std::vector<std::string>{"root.md"}));
    EXPECT_EQ(service.listNotes(std::nullopt, true, 0, 0).total, 4);

    NoteSummaryDTO a = service.listNotes(std::string_view("Projects"), false, 0, 0).items.at(0);
    EXPECT_EQ(a.title, "A");
    EXPECT_EQ(a.tags, std::vector<std::string>{"x"});
    EXPECT_TRUE(a.size.has_value());
    EXPECT_TRUE(a.modified.has_value());

    TempDir other;
    for (int i = 0; i < 12; ++i) other.write("n" + std::to_string(100 + i) + ".md", "x");
    VaultService twelve(other.path());
    struct Row {
        std::int64_t offset, limit;
        std::size_t items;
        std::int64_t echoedLimit;
    };
    // Traced: offset -5 with limit 0 gives all 12 and echoes limit 12; offset 10 with limit 5
    // gives n110 and n111 and echoes 5; offset 20 gives none; limit -1 acts as 0, so offset 2
    // gives 10. The offset is always echoed unchanged.
    for (const Row& row : std::vector<Row>{{-5, 0, 12, 12}, {10, 5, 2, 5}, {20, 0, 0, 12}, {0, 3, 3, 3}, {2, -1, 10, 12}}) {
        auto page = twelve.listNotes(std::nullopt, true, row.offset, row.limit);
        EXPECT_EQ(page.items.size(), row.items) << row.offset << "/" << row.limit;
        EXPECT_EQ(page.offset, row.offset);
        EXPECT_EQ(page.limit, row.echoedLimit);
        EXPECT_EQ(page.total, 12);
    }
    // The names sort from n100 to n111, so offset 10 starts at n110.
    EXPECT_EQ(twelve.listNotes(std::nullopt, true, 10, 5).items.at(0).path, "n110.md");

    TempDir empty;
    auto none = VaultService(empty.path()).listNotes(std::nullopt, true, 0, 0);
    EXPECT_TRUE(none.items.empty());
    EXPECT_EQ(none.total, 0);
    // With no notes, a limit of 0 is echoed as the total, 0.
    EXPECT_EQ(none.limit, 0);
}

TEST_F(VaultServiceTest, SearchTagsBacklinksSuggestionsAndLint) {
    for (int i = 0; i < 60; ++i) write("s/n" + std::to_string(i) + ".md", "alpha beta\n");
    write("Tagged.md", "---\ntags: [project/web]\n---\n[[Linked]] Linked twice\n");
    write("Also.md", "---\ntags: [Project]\n---\nLinked mention\n");
    write("Linked.md", "linked");
    write("other.txt", "text");
    VaultService service(vault);

    // A limit of 0 gives 50 results, and -1 is echoed as 50; the total counts only what the limit
    // lets through, 7 for limit 7, while a huge limit reaches all 60.
    EXPECT_EQ(service.search("alpha", 0).items.size(), 50u);
    EXPECT_EQ(service.search("alpha", -1).limit, 50);
    EXPECT_EQ(service.search("alpha", 7).total, 7);
    EXPECT_EQ(service.search("alpha", std::int64_t{1} << 40).total, 60);
    // The prefix "alp" still matches "alpha" and gives a non-empty snippet.
    EXPECT_EQ(service.search("alp", 3).items.at(0).snippet.empty(), false);

    // The tag matches with its "#" stripped and regardless of case, and it includes the nested
    // project/web; results come in path order.
    auto tagged = service.notesByTag("#PROJECT", 0, 0);
    EXPECT_EQ(paths(tagged.items), (std::vector<std::string>{"Also.md", "Tagged.md"}));
    auto tags = service.listTags();
    ASSERT_EQ(tags.total, 2);
    EXPECT_EQ(tags.items[0].tag, "project");
    EXPECT_EQ(tags.items[1].tag, "project/web");

    // Only Tagged.md's wikilink counts; the plain word in Also.md is no backlink.
    auto backlinks = service.backlinks("Linked.md");
    ASSERT_EQ(backlinks.total, 1);
    EXPECT_EQ(backlinks.items[0].sourcePath, "Tagged.md");
    EXPECT_EQ(backlinks.items[0].sourceName, "Tagged");

    // The unlinked word "Linked" in Also.md is suggested as a link to Linked.md.
    auto mentions = service.suggestLinks("Also.md");
    ASSERT_EQ(mentions.total, 1);
    EXPECT_EQ(mentions.items[0].targetPath, "Linked.md");
    EXPECT_EQ(service.suggestLinks("other.txt").total, 0);  // a file that is no note

    EXPECT_FALSE(service.lint().items.empty());
}

TEST_F(VaultServiceTest, InfoAndReindexFollowTheFolder) {
    fs::create_symlink(vault, dir / "link");
    write("a.md", "a");
    // The root is opened through a symlink with a trailing "./" and is reported in its canonical
    // form.
    VaultService service(dir / "link/./");
    VaultInfoDTO info = service.vaultInfo();
    EXPECT_EQ(info.root, fs::canonical(vault).native());
    EXPECT_EQ(info.noteCount, 1);
    write("b.md", "b");
    // Reading b.md finds it on disk, but the note count comes from the index and changes only
    // after reindex.
    EXPECT_EQ(service.readNote("b.md").path, "b.md");  // reads look at the disk
    EXPECT_EQ(service.vaultInfo().noteCount, 1);
    service.reindex();
    EXPECT_EQ(service.vaultInfo().noteCount, 2);
    EXPECT_GE(service.vaultInfo().indexedAt, info.indexedAt);

    // Without a coordinator the journal is empty and review does nothing.
    EXPECT_TRUE(service.recentAgentEdits(100).empty());
    // With no coordinator, marking an unknown edit as reviewed must not throw.
    service.markAgentEditReviewed(UUID{});

    // A vault folder that does not exist gives an empty index, and reads of it are notFound.
    VaultService missing(dir / "nowhere");
    EXPECT_EQ(missing.vaultInfo().noteCount, 0);
    EXPECT_EQ(failureOf([&] { missing.readNote("a.md"); }), Kind::notFound);
}

// Makes every statx call that asks about an open file (AT_EMPTY_PATH) fail with ENOMEM in this
// process from now on, as the kernel does when it has no memory for the call. For a child
// process only: the filter cannot be taken back.
bool failOpenFileFactsForGood() {
    constexpr unsigned kEmptyPath = 0x1000;  // AT_EMPTY_PATH
    // Loads the syscall number; anything but statx jumps to allow. For statx it loads the flags
    // argument and returns ENOMEM if the AT_EMPTY_PATH bit is set, else allows the call.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_statx, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kEmptyPath, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOMEM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    // PR_SET_NO_NEW_PRIVS must be set first, or an unprivileged process may not install a filter;
    // false if either prctl fails.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// A note whose open file cannot be looked at for want of memory is neither an invalid path nor
// missing: both reads fail with a temporary error, which the API answers 503.
TEST_F(VaultServiceTest, ANoteWhoseFileCannotBeLookedAtForWantOfMemoryIsNoInvalidPath) {
    // The filter is first tried in a throwaway child, so a machine that refuses it skips the test
    // instead of failing it.
    const pid_t probe = ::fork();
    if (probe == 0) ::_exit(failOpenFileFactsForGood() ? 0 : 1);
    int probed = -1;
    ::waitpid(probe, &probed, 0);
    if (!WIFEXITED(probed) || WEXITSTATUS(probed) != 0) GTEST_SKIP() << "this machine refuses a process a seccomp filter";
    std::ofstream(vault / "a.md") << "# A\n";
    VaultService service(vault);
    // The parent reads the file unfiltered first, so a failure in the child can only come from the
    // filter.
    ASSERT_EQ(service.readNote("a.md").content, "# A\n");
    // Runs inside the death test's child, so the filter never reaches the test process. The exit
    // codes: 0 for a temporary IOError, 3 if the filter was refused, 4 for a lasting IOError, 5
    // for invalidPath, 6 for another service error, and 7 if the read succeeded.
    const auto readInChild = [&](const std::function<void()>& read) {
        if (!failOpenFileFactsForGood()) ::_exit(3);
        try {
            read();
        } catch (const IOError& error) {
            ::_exit(error.isTemporary() ? 0 : 4);
        } catch (const VaultServiceError& error) {
            ::_exit(error.kind() == Kind::invalidPath ? 5 : 6);
        }
        ::_exit(7);
    };
    // Both read paths must report the temporary failure as exit 0.
    EXPECT_EXIT(readInChild([&] { service.readNote("a.md"); }), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(readInChild([&] { service.readNoteAnswer("a.md"); }), ::testing::ExitedWithCode(0), "");
}


}  // namespace

}  // namespace welmora
