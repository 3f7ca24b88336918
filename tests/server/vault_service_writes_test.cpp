// The vault service's changes: writes in four modes, deletes to the trash or for good, patches
// of a heading, block or frontmatter key, moves with link rewriting, reverts from the journal,
// and many writers at once, over real folders.
#include "kit/support/files.hpp"
#include "server/pending_move.hpp"
#include "server/request_context.hpp"
#include "server/vault_service.hpp"

#include "support/descriptor_shortage.hpp"
#include "support/temp_dir.hpp"
#include "support/undeletable.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <latch>
#include <map>
#include <set>
#include <thread>
#include <variant>

namespace fs = std::filesystem;
using welmora::testing::TempDir;
using welmora::testing::Undeletable;

namespace welmora {
namespace {

using Kind = VaultServiceError::Kind;

std::optional<Kind> writeFailureOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const VaultServiceError& error) {
        return error.kind();
    }
    return std::nullopt;
}

// The sentence a refusal carries in place of its case's usual text; "" for none.
std::string detailOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const VaultServiceError& error) {
        return error.detail().value_or("");
    }
    return "";
}

class VaultServiceWritesTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path vault = dir / "vault";
    std::shared_ptr<EditCoordinator> coordinator = std::make_shared<EditCoordinator>(1000);
    std::unique_ptr<VaultService> service;

    void SetUp() override { fs::create_directories(vault); }
    void write(std::string_view rel, std::string_view text) { dir.write("vault/" + std::string(rel), text); }
    std::string read(std::string_view rel) { return dir.read("vault/" + std::string(rel)); }
    bool exists(std::string_view rel) { return fs::exists(fs::symlink_status(vault / rel)); }
    VaultService& open() {
        service = std::make_unique<VaultService>(vault, coordinator);
        return *service;
    }
    std::vector<AgentEdit> journal() const { return coordinator->recentEdits(10000); }  // newest first
};

TEST(WriteModeText, IsExact) {
    for (WriteMode mode : {WriteMode::create, WriteMode::overwrite, WriteMode::append, WriteMode::prepend}) {
        EXPECT_EQ(WriteMode::fromString(mode.string()), mode) << mode.string();
    }
    EXPECT_EQ(WriteMode::fromString("append").value(), WriteMode::append);
    for (std::string_view other : {"Append", "APPEND", " append", "append ", "", "replace"}) {
        EXPECT_EQ(WriteMode::fromString(other), std::nullopt) << other;
    }
}

TEST_F(VaultServiceWritesTest, WriteModesComposeTheNewText) {
    struct Case {
        const char* name;
        std::optional<std::string> existing;
        WriteMode mode;
        std::optional<Kind> failure;
        std::string expected;                 // the file afterwards
        std::optional<std::string> before;   // the journal's before-text
    };
    const std::string notUTF8("\xff\xfe", 2);
    const Case cases[] = {
        {"create a new note", std::nullopt, WriteMode::create, std::nullopt, "NEW", std::nullopt},
        {"create over a note", "old", WriteMode::create, Kind::alreadyExists, "old", std::nullopt},
        {"overwrite", "old", WriteMode::overwrite, std::nullopt, "NEW", "old"},
        {"overwrite a missing note", std::nullopt, WriteMode::overwrite, std::nullopt, "NEW", std::nullopt},
        {"append joins with nothing between", "old", WriteMode::append, std::nullopt, "oldNEW", "old"},
        {"prepend joins with nothing between", "old", WriteMode::prepend, std::nullopt, "NEWold", "old"},
        {"append to a missing note creates it", std::nullopt, WriteMode::append, std::nullopt, "NEW", std::nullopt},
        {"prepend to a missing note creates it", std::nullopt, WriteMode::prepend, std::nullopt, "NEW", std::nullopt},
        // Bytes that are not text could be kept neither in the new text nor in the journal.
        {"append to a note that is not text", notUTF8, WriteMode::append, Kind::unsupported, notUTF8, std::nullopt},
        {"prepend to a note that is not text", notUTF8, WriteMode::prepend, Kind::unsupported, notUTF8, std::nullopt},
        {"overwrite a note that is not text", notUTF8, WriteMode::overwrite, Kind::unsupported, notUTF8, std::nullopt},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "case" + std::to_string(++n) + ".md";
        if (c.existing) write(path, *c.existing);
        VaultService& service = open();
        const std::size_t journaled = journal().size();
        if (c.failure) {
            EXPECT_EQ(writeFailureOf([&] { service.writeNote(path, "NEW", c.mode); }), c.failure);
            EXPECT_EQ(journal().size(), journaled);
        } else {
            NoteDTO note = service.writeNote(path, "NEW", c.mode, "claude");
            EXPECT_EQ(note.path, path);
            EXPECT_EQ(note.content, c.expected);
            ASSERT_EQ(journal().size(), journaled + 1);
            const AgentEdit entry = journal().front();
            EXPECT_EQ(entry.path, path);
            EXPECT_EQ(entry.before, c.before);
            EXPECT_EQ(entry.after, c.expected);
            EXPECT_EQ(entry.agentLabel, "claude");
            EXPECT_FALSE(entry.reviewed);
            EXPECT_EQ(entry.vaultRoot, service.root().native());
        }
        EXPECT_EQ(read(path), c.expected);
    }
}

// A write's answer as JSON text is the written note's record through the tree writer, the same
// bytes, its links written from the parts kept for it; the note is written once.
TEST_F(VaultServiceWritesTest, AWritesAnswerIsTheRecordOfTheNoteWritten) {
    write("b.md", "# B\n");
    write("a.md", "---\ntitle: A\ntags: [x]\n---\nold [[b]] ");
    VaultService& service = open();
    for (const WriteMode mode : {WriteMode::append, WriteMode::prepend, WriteMode::overwrite}) {
        const std::string answer = service.writeNoteAnswer("a.md", "[[missing|shown]] [[b#Part]] ![[b]] #tag\n", mode, "claude");
        EXPECT_EQ(answer, WelmoraRequestContext::encode(nlohmann::json(service.readNote("a.md"))));
    }
    EXPECT_EQ(journal().size(), 3u);
    EXPECT_EQ(writeFailureOf([&] { service.writeNoteAnswer("../out.md", "x", WriteMode::create); }), Kind::invalidPath);
}

TEST_F(VaultServiceWritesTest, WritePathsAndTheirChecks) {
    write("locked.txt", "text");
    write("Blocker.md", "a file where a folder would go");
    fs::create_directories(dir / "outside");
    fs::create_symlink(dir / "outside", vault / "away");
    coordinator->lock("locked.txt");
    VaultService& service = open();

    struct Row {
        std::string path;
        std::variant<std::string, Kind> outcome;  // the reported path, or the refusal
    };
    const std::vector<Row> rows = {
        {"new/deep/folders/a.md", "new/deep/folders/a.md"},
        {"/Capital.MD", "Capital.MD"},
        {"x.markdown", "x.markdown"},
        {"x.mdown", "x.mdown"},
        {"x.mkd", "x.mkd"},
        {"notes.txt", Kind::notMarkdown},
        {"noextension", Kind::notMarkdown},
        {".", Kind::notMarkdown},
        {"locked.txt", Kind::userEditing},  // the lock is checked before the extension
        {"../escape.md", Kind::invalidPath},
        {"  ", Kind::invalidPath},
        {"away/x.md", Kind::invalidPath},  // through a link that leads out
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        if (const auto* reported = std::get_if<std::string>(&row.outcome)) {
            EXPECT_EQ(service.writeNote(row.path, "text", WriteMode::create).path, *reported);
            EXPECT_EQ(read(*reported), "text");
        } else {
            EXPECT_EQ(writeFailureOf([&] { service.writeNote(row.path, "text", WriteMode::overwrite); }), std::get<Kind>(row.outcome));
        }
    }
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
    EXPECT_FALSE(exists("escape.md"));
    EXPECT_EQ(read("locked.txt"), "text");
    // A path that runs through a file is the caller's doing, and the refusal says which file.
    EXPECT_EQ(writeFailureOf([&] { service.writeNote("Blocker.md/inner.md", "x", WriteMode::create); }), Kind::invalidPath);
    EXPECT_EQ(detailOf([&] { service.writeNote("Blocker.md/inner.md", "x", WriteMode::create); }),
              "Invalid path: Blocker.md is a file, so nothing can be made inside it");
    EXPECT_EQ(writeFailureOf([&] { service.moveNote("x.mkd", "Blocker.md/deeper/x.md", false); }), Kind::invalidPath);
    EXPECT_EQ(read("Blocker.md"), "a file where a folder would go");
    EXPECT_TRUE(exists("x.mkd"));
    EXPECT_EQ(journal().size(), 5u);  // the five writes that succeeded
}

TEST_F(VaultServiceWritesTest, NotesGoAndMoveHundredsOfFoldersDeep) {
    // Folders are made one walk down from the vault (their cost grows with the depth, as the
    // benchmark shows); the note is written, read, moved and listed there like any other.
    VaultService& service = open();
    std::string deep, deeper;
    for (int i = 0; i < 300; ++i) {
        deep += "d" + std::to_string(i % 10) + "/";
        deeper += "e" + std::to_string(i % 10) + "/";
    }
    EXPECT_EQ(service.writeNote(deep + "a.md", "deep", WriteMode::create).path, deep + "a.md");
    EXPECT_EQ(service.readNote("/" + deep + "./a.md").content, "deep");
    EXPECT_EQ(service.moveNote(deep + "a.md", deeper + "b.md", true).to, deeper + "b.md");
    EXPECT_EQ(read(deeper + "b.md"), "deep");
    EXPECT_FALSE(exists(deep + "a.md"));
    EXPECT_EQ(service.listNotes(std::nullopt, true, 0, 0).total, 1);
    // Climbing out from the depth is refused there as at the top.
    std::string climb = deeper;
    for (int i = 0; i < 301; ++i) climb += "../";
    EXPECT_EQ(writeFailureOf([&] { service.writeNote(climb + "x.md", "x", WriteMode::create); }), Kind::invalidPath);
    EXPECT_FALSE(fs::exists(dir / "x.md"));
}

TEST_F(VaultServiceWritesTest, LockedNotesAreRefusedOnlyWithACoordinator) {
    write("a.md", "old");
    coordinator->lock("a.md");
    const Date since = *coordinator->lockedSince("a.md");
    VaultService& service = open();
    try {
        service.writeNote("/a.md", "new", WriteMode::overwrite);
        FAIL() << "the write went through";
    } catch (const VaultServiceError& error) {
        EXPECT_EQ(error.kind(), Kind::userEditing);
        EXPECT_EQ(error.since(), since);
    }
    EXPECT_EQ(read("a.md"), "old");
    EXPECT_TRUE(journal().empty());

    VaultService alone(vault);
    EXPECT_EQ(alone.writeNote("a.md", "new", WriteMode::overwrite).content, "new");
    EXPECT_TRUE(alone.recentAgentEdits(100).empty());
    EXPECT_TRUE(journal().empty());
    service.writeNote("b.md", "b", WriteMode::create);
    EXPECT_EQ(journal().at(0).agentLabel, "agent");  // no label given
}

TEST_F(VaultServiceWritesTest, ALockHoldsOnlyInItsOwnVault) {
    write("a.md", "old");
    VaultService& service = open();
    const std::string here = VaultService::standardRoot(vault).native();
    EXPECT_EQ(service.root().native(), here);
    struct Row {
        std::string lockedIn;
        bool refused;
    };
    const Row rows[] = {{here, true}, {"", true}, {(dir / "other").native(), false}};
    for (const Row& row : rows) {
        coordinator->lock("a.md", row.lockedIn);
        EXPECT_EQ(writeFailureOf([&] { service.writeNote("a.md", "new", WriteMode::overwrite); }),
                  row.refused ? std::optional<Kind>(Kind::userEditing) : std::nullopt)
            << "locked in '" << row.lockedIn << "'";
        coordinator->unlock("a.md", row.lockedIn);
    }
    EXPECT_EQ(read("a.md"), "new");
}

TEST_F(VaultServiceWritesTest, EveryChangeEndsWithAFullRebuild) {
    write("Target.md", "target");
    VaultService& service = open();
    const Date before = service.vaultInfo().indexedAt;
    NoteDTO written = service.writeNote("Source.md", "zebra #striped [[Target]]", WriteMode::create);
    EXPECT_EQ(written.outgoingLinks.at(0).resolvedPath, "Target.md");
    EXPECT_EQ(service.vaultInfo().noteCount, 2);
    EXPECT_GE(service.vaultInfo().indexedAt, before);
    EXPECT_EQ(service.search("zebra", 0).total, 1);
    EXPECT_EQ(service.listTags().items.at(0).tag, "striped");
    EXPECT_EQ(service.backlinks("Target.md").total, 1);

    service.patchSection("Source.md", "frontmatter", "tags", "replace", "[plain]");
    EXPECT_EQ(service.notesByTag("plain", 0, 0).total, 1);

    service.moveNote("Target.md", "Moved.md", true);
    EXPECT_EQ(service.backlinks("Moved.md").total, 1);

    service.deleteNote("Source.md", true, false);
    EXPECT_EQ(service.search("zebra", 0).total, 0);
    EXPECT_EQ(service.vaultInfo().noteCount, 1);  // the trash is not enumerated
}

TEST_F(VaultServiceWritesTest, DeleteRefusesWithoutConfirmationFoldersAndTheVault) {
    write("a.md", "a");
    write("sub/inner.md", "inner");
    fs::create_symlink("sub", vault / "sublink");
    fs::create_directories(dir / "outside");
    fs::create_symlink(dir / "outside", vault / "away");
    coordinator->lock("a.md");
    VaultService& service = open();

    // Without confirmation nothing else is even looked at.
    for (std::string_view path : {"a.md", "missing.md", "../x.md", ""}) {
        EXPECT_EQ(writeFailureOf([&] { service.deleteNote(path, false, true); }), Kind::confirmationRequired) << path;
    }
    struct Row {
        std::string path;
        Kind refusal;
    };
    const std::vector<Row> rows = {
        {".", Kind::invalidPath},          // the vault folder itself
        {"sub/..", Kind::invalidPath},
        {"/", Kind::invalidPath},
        {"sub", Kind::invalidPath},        // a folder with everything in it
        {"sublink", Kind::invalidPath},    // a link to a folder
        {"away", Kind::invalidPath},
        {"../vault", Kind::invalidPath},
        {"missing.md", Kind::notFound},
        {"a.md", Kind::userEditing},
    };
    for (bool hard : {true, false}) {
        for (const Row& row : rows) {
            EXPECT_EQ(writeFailureOf([&] { service.deleteNote(row.path, true, hard); }), row.refusal) << row.path << (hard ? " hard" : " soft");
        }
    }
    EXPECT_EQ(read("sub/inner.md"), "inner");
    EXPECT_EQ(read("a.md"), "a");
    EXPECT_FALSE(exists(".trash"));
    EXPECT_TRUE(journal().empty());
}

TEST_F(VaultServiceWritesTest, SoftDeletesKeepEveryTrashedCopy) {
    write("a/b.md", "first");
    VaultService& service = open();
    const std::vector<std::pair<std::string, std::string>> rounds = {
        {"first", ".trash/a/b.md"}, {"second", ".trash/a/b 2.md"}, {"third", ".trash/a/b 3.md"}};
    for (const auto& [text, trashed] : rounds) {
        if (text != "first") service.writeNote("a/b.md", text, WriteMode::create);
        DeleteResultDTO result = service.deleteNote("a/b.md", true, false, "claude");
        EXPECT_EQ(result.path, "a/b.md");
        EXPECT_EQ(result.trashedTo, trashed);
        EXPECT_FALSE(exists("a/b.md"));
        EXPECT_EQ(service.vaultInfo().noteCount, 0);
    }
    for (const auto& [text, trashed] : rounds) EXPECT_EQ(read(trashed), text);

    // A delete is journaled with its old text and no after-text.
    const AgentEdit entry = journal().at(0);
    EXPECT_EQ(entry.path, "a/b.md");
    EXPECT_EQ(entry.before, "third");
    EXPECT_EQ(entry.after, std::nullopt);
    EXPECT_EQ(entry.agentLabel, "claude");
    // The trash can be read like any file inside the vault.
    EXPECT_EQ(service.readNote(".trash/a/b 2.md").content, "second");

    write("plain", "no extension");
    EXPECT_EQ(service.deleteNote("plain", true, false).trashedTo, ".trash/plain");
    write("plain", "again");
    EXPECT_EQ(service.deleteNote("plain", true, false).trashedTo, ".trash/plain 2");
}

TEST_F(VaultServiceWritesTest, HardDeletesAndLinksRemoveOnlyTheEntry) {
    write("a/b.md", "target");
    write("gone.md", "gone");
    write("bad.md", std::string("\xff", 1));
    fs::create_symlink("a/b.md", vault / "alias.md");
    fs::create_symlink("a/b.md", vault / "alias2.md");
    VaultService& service = open();

    DeleteResultDTO hard = service.deleteNote("gone.md", true, true);
    EXPECT_EQ(hard.trashedTo, std::nullopt);
    EXPECT_FALSE(exists("gone.md"));
    EXPECT_FALSE(exists(".trash"));

    service.deleteNote("alias.md", true, true);
    EXPECT_FALSE(exists("alias.md"));
    EXPECT_EQ(read("a/b.md"), "target");
    EXPECT_EQ(service.deleteNote("alias2.md", true, false).trashedTo, ".trash/alias2.md");
    EXPECT_TRUE(fs::is_symlink(vault / ".trash/alias2.md"));
    EXPECT_EQ(read("a/b.md"), "target");

    service.deleteNote("bad.md", true, true);
    EXPECT_EQ(journal().at(0).before, std::nullopt);  // not UTF-8: no before-text
}

TEST_F(VaultServiceWritesTest, TrashAndFoldersAreNeverMadeOutsideTheVault) {
    write("a/b.md", "b");
    fs::create_directories(dir / "outside");
    fs::create_symlink(dir / "outside", vault / ".trash");
    fs::create_symlink(dir / "outside", vault / "away");
    VaultService& service = open();

    EXPECT_EQ(writeFailureOf([&] { service.deleteNote("a/b.md", true, false); }), Kind::invalidPath);
    EXPECT_EQ(read("a/b.md"), "b");
    EXPECT_EQ(writeFailureOf([&] { service.writeNote("away/new/x.md", "x", WriteMode::create); }), Kind::invalidPath);
    EXPECT_EQ(writeFailureOf([&] { service.moveNote("a/b.md", "away/new/b.md", true); }), Kind::invalidPath);
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
    EXPECT_EQ(read("a/b.md"), "b");
}

TEST_F(VaultServiceWritesTest, PatchesEditOneTargetAndRewriteTheFile) {
    const std::string note = "# Title\nintro\n\n## Tasks\n- one ^first\n- two\n\n## Later\nlast\n";
    const std::string withBlock = "---\ntitle: T\ntags: [a]\n---\n" + note;
    struct Case {
        const char* name;
        std::string text;
        const char* type;
        const char* target;
        const char* op;
        const char* content;
        std::variant<std::string, Kind> outcome;  // the new file, or the refusal (file unchanged)
    };
    const std::vector<Case> cases = {
        {"heading append", note, "heading", "tasks", "append", "- three",
         "# Title\nintro\n\n## Tasks\n- one ^first\n- two\n- three\n\n## Later\nlast\n"},
        {"heading prepend", note, "heading", " Tasks ", "prepend", "first!", "# Title\nintro\n\n## Tasks\nfirst!\n- one ^first\n- two\n\n## Later\nlast\n"},
        {"heading replace", note, "heading", "Tasks", "replace", "gone", "# Title\nintro\n\n## Tasks\ngone\n## Later\nlast\n"},
        {"type and op in capitals", note, "HEADING", "Later", "APPEND", "more", "# Title\nintro\n\n## Tasks\n- one ^first\n- two\n\n## Later\nlast\nmore\n"},
        {"heading missing", note, "heading", "Nowhere", "append", "x", Kind::targetNotFound},
        {"block append", note, "block", "first", "append", "- after", "# Title\nintro\n\n## Tasks\n- one ^first\n- after\n- two\n\n## Later\nlast\n"},
        {"block prepend", note, "block", "first", "prepend", "- before", "# Title\nintro\n\n## Tasks\n- before\n- one ^first\n- two\n\n## Later\nlast\n"},
        {"block replace", note, "Block", "first", "Replace", "- new ^first", "# Title\nintro\n\n## Tasks\n- new ^first\n- two\n\n## Later\nlast\n"},
        {"block missing", note, "block", "second", "append", "x", Kind::targetNotFound},
        {"heading under a frontmatter block", withBlock, "heading", "Later", "replace", "new",
         "---\ntitle: T\ntags: [a]\n---\n# Title\nintro\n\n## Tasks\n- one ^first\n- two\n\n## Later\nnew"},
        {"CR LF line ends become LF", "---\r\ntitle: T\r\n---\r\n# H\r\nx\r\n", "heading", "H", "append", "y", "---\ntitle: T\n---\n# H\nx\ny\n"},
        {"a byte order mark stays", "\xEF\xBB\xBF# H\nx", "heading", "H", "append", "y", "\xEF\xBB\xBF# H\nx\ny"},
        {"frontmatter replace", withBlock, "frontmatter", "title", "replace", "New", "---\ntitle: New\ntags: [a]\n---\n" + note},
        {"frontmatter adds a key", withBlock, "frontmatter", "status", "replace", "done", "---\ntitle: T\ntags: [a]\nstatus: done\n---\n" + note},
        {"frontmatter on a note without a block", "body\n", "frontmatter", "k", "replace", "v", "---\nk: v\n---\nbody\n"},
        {"frontmatter list written as given", withBlock, "frontmatter", "tags", "replace", "[b, c]", "---\ntitle: T\ntags: [b, c]\n---\n" + note},
        {"frontmatter value that would add a key", withBlock, "frontmatter", "title", "replace", "x\npublished: true",
         "---\ntitle: \"x\\npublished: true\"\ntags: [a]\n---\n" + note},
        {"frontmatter value on two lines that YAML would fold", withBlock, "frontmatter", "title", "replace", "one\n  two",
         "---\ntitle: \"one\\n  two\"\ntags: [a]\n---\n" + note},
        {"frontmatter block list on lines of its own", withBlock, "frontmatter", "tags", "replace", "\n  - b",
         "---\ntitle: T\ntags: \"\\n  - b\"\n---\n" + note},
        {"frontmatter append", withBlock, "frontmatter", "title", "append", "x", Kind::unsupported},
        {"frontmatter prepend", withBlock, "frontmatter", "title", "prepend", "x", Kind::unsupported},
        // The entry is what YAML reads: a value going on on unindented lines is replaced whole,
        // and a line inside another value is no key of its own.
        {"frontmatter whose flow map goes on", "---\nmeta: {a: 1,\nb: 2}\nc: 3\n---\nbody", "frontmatter", "meta", "replace", "x",
         std::string("---\nmeta: x\nc: 3\n---\nbody")},
        {"frontmatter key inside a quoted text", "---\nk: 'a\nb: 1'\nc: 3\n---\nbody", "frontmatter", "b", "replace", "x",
         std::string("---\nk: 'a\nb: 1'\nc: 3\nb: x\n---\nbody")},
        // A block whose entries no line rule can place is refused rather than broken.
        {"frontmatter flow map at the root", "---\n{meta: [a,\nb],\nc: 3}\n---\nbody", "frontmatter", "meta", "replace", "x",
         Kind::unsupported},
        {"frontmatter key inside a flow list", "---\nlist: [\nx: 1,\n]\n---\nbody", "frontmatter", "x", "replace", "2",
         std::string("---\nlist: [\nx: 1,\n]\nx: 2\n---\nbody")},
        {"unknown target type", note, "section", "Tasks", "append", "x", Kind::unsupported},
        {"unknown operation", note, "heading", "Tasks", "insert", "x", Kind::unsupported},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "p" + std::to_string(++n) + ".md";
        write(path, c.text);
        VaultService& service = open();
        const std::size_t journaled = journal().size();
        if (const auto* expected = std::get_if<std::string>(&c.outcome)) {
            NoteDTO patched = service.patchSection(path, c.type, c.target, c.op, c.content);
            EXPECT_EQ(patched.content, *expected);
            EXPECT_EQ(read(path), *expected);
            ASSERT_EQ(journal().size(), journaled + 1);
            EXPECT_EQ(journal().front().before, c.text);
            EXPECT_EQ(journal().front().after, *expected);
        } else {
            EXPECT_EQ(writeFailureOf([&] { service.patchSection(path, c.type, c.target, c.op, c.content); }), std::get<Kind>(c.outcome));
            EXPECT_EQ(read(path), c.text);
            EXPECT_EQ(journal().size(), journaled);
        }
    }
}

TEST_F(VaultServiceWritesTest, PatchedFrontmatterReadsBackWithTheSameKeys) {
    write("a.md", "---\ntitle: T\ncount: 3\n---\nbody");
    VaultService& service = open();
    struct Case {
        const char* key;
        const char* value;
        nlohmann::json expected;  // the frontmatter afterwards
    };
    const Case cases[] = {
        {"tags", "[a, b]", {{"title", "T"}, {"count", 3}, {"tags", {"a", "b"}}}},
        {"title", "a: b", {{"title", "a: b"}, {"count", 3}, {"tags", {"a", "b"}}}},
        {"title", "x\ncount: 4", {{"title", "x\ncount: 4"}, {"count", 3}, {"tags", {"a", "b"}}}},
        {"title", "x\n---\nbody: 1", {{"title", "x\n---\nbody: 1"}, {"count", 3}, {"tags", {"a", "b"}}}},
        {"count", "|\n  block", {{"title", "x\n---\nbody: 1"}, {"count", "|\n  block"}, {"tags", {"a", "b"}}}},
    };
    for (const Case& c : cases) {
        NoteDTO note = service.patchSection("a.md", "frontmatter", c.key, "replace", c.value);
        ASSERT_TRUE(note.frontmatter.has_value()) << c.value;
        EXPECT_EQ(note.frontmatter->toJSON(), c.expected) << note.content;
        EXPECT_TRUE(note.content.ends_with("\n---\nbody")) << note.content;
    }
    EXPECT_EQ(service.readNote("a.md").tags, (std::vector<std::string>{"a", "b"}));

    // A key whose value is not a number (".nan") is still the same value after the rewrite.
    write("nan.md", "---\nx: .nan\nnested: [.nan, 1]\ntitle: A\n---\nbody\n");
    NoteDTO patched = service.patchSection("nan.md", "frontmatter", "title", "replace", "B");
    EXPECT_EQ(patched.content, "---\nx: .nan\nnested: [.nan, 1]\ntitle: B\n---\nbody\n");
}

TEST_F(VaultServiceWritesTest, PatchChecksComeInOrder) {
    write("a.md", "# H\n");
    write("bad.md", std::string("\xff", 1));
    coordinator->lock("a.md");
    VaultService& service = open();
    EXPECT_EQ(writeFailureOf([&] { service.patchSection("../a.md", "heading", "H", "append", "x"); }), Kind::invalidPath);
    EXPECT_EQ(writeFailureOf([&] { service.patchSection("missing.md", "heading", "H", "append", "x"); }), Kind::notFound);
    EXPECT_EQ(writeFailureOf([&] { service.patchSection("a.md", "bogus", "H", "bogus", "x"); }), Kind::userEditing);
    EXPECT_EQ(writeFailureOf([&] { service.patchSection("bad.md", "bogus", "H", "bogus", "x"); }), Kind::unsupported);
    // The text is read (and refused when it is not UTF-8) before the target type is looked at.
    EXPECT_EQ(detailOf([&] { service.patchSection("bad.md", "bogus", "H", "append", "x"); }),
              "bad.md is not UTF-8 text; changing it here would lose what it holds");
    EXPECT_EQ(read("a.md"), "# H\n");
    EXPECT_TRUE(journal().empty());
}

TEST_F(VaultServiceWritesTest, MoveRewritesLinksToTheNewName) {
    write("folder/Old.md", "self [[Old]]\n");
    write("A.md",
          "[[Old]] [[Old#Part]] [[Old|shown]] [[folder/Old]] [[folder/Old.md#Part|both]] ![[Old]]\n"
          "`[[Old]]` [md](folder/Old.md)\n```\n[[Old]]\n```\n");
    write("B.md", "[[old]] and [[Other]]\n");
    write("Other.md", "other");
    VaultService& service = open();

    MoveResultDTO result = service.moveNote("/folder/Old.md", "archive/2024/New.md", true, "claude");
    EXPECT_EQ(result.from, "folder/Old.md");
    EXPECT_EQ(result.to, "archive/2024/New.md");
    EXPECT_EQ(result.updatedLinks, 8);
    EXPECT_EQ(read("A.md"),
              "[[New]] [[New#Part]] [[New|shown]] [[New]] [[New#Part|both]] ![[New]]\n"
              "`[[Old]]` [md](folder/Old.md)\n```\n[[Old]]\n```\n");
    EXPECT_EQ(read("B.md"), "[[New]] and [[Other]]\n");
    EXPECT_EQ(read("archive/2024/New.md"), "self [[New]]\n");
    EXPECT_FALSE(exists("folder/Old.md"));
    EXPECT_TRUE(journal().empty());
    std::set<std::string> sources;
    for (const BacklinkDTO& link : service.backlinks("archive/2024/New.md").items) sources.insert(link.sourcePath);
    EXPECT_EQ(sources, (std::set<std::string>{"A.md", "B.md", "archive/2024/New.md"}));

    result = service.moveNote("archive/2024/New.md", "Plain.md", false);
    EXPECT_EQ(result.updatedLinks, 0);
    EXPECT_EQ(read("B.md"), "[[New]] and [[Other]]\n");
    EXPECT_EQ(read("Plain.md"), "self [[New]]\n");

    // A link moves as a link.
    fs::create_symlink("Other.md", vault / "alias.md");
    service.moveNote("alias.md", "sub/alias.md", false);
    EXPECT_TRUE(fs::is_symlink(vault / "sub/alias.md"));
    EXPECT_EQ(read("Other.md"), "other");
}

// A linking note that cannot be written keeps its links, is named in the result and is not
// counted; the rest are rewritten after the file has moved (a note linking to itself at its new
// place), and each rewrite is told to the coordinator.
TEST_F(VaultServiceWritesTest, MoveCountsOnlyTheLinksItWrote) {
    // A note held unchangeable (alone in its folder, should the folder's write right be what
    // holds it): it reads, but no write of it can succeed.
    const std::string stuck = "held/stuck.md";
    write("t.md", "see [[t]]\n");
    write("x.md", "[[t]] and [[T|shown]]\n");
    write(stuck, "[[t]] here\n");
    Undeletable held(vault / stuck);
    if (!held.held()) GTEST_SKIP() << "no note can be held unchangeable here: " << held.whyNot();
    VaultService& service = open();

    MoveResultDTO result = service.moveNote("t.md", "sub/u.md", true);
    EXPECT_EQ(result.updatedLinks, 3);
    EXPECT_EQ(result.linksNotUpdated, std::vector<std::string>{stuck});
    EXPECT_EQ(read("x.md"), "[[u]] and [[u|shown]]\n");
    EXPECT_EQ(read("sub/u.md"), "see [[u]]\n");
    EXPECT_EQ(read(stuck), "[[t]] here\n");
    EXPECT_FALSE(exists("t.md"));

    std::map<std::string, std::string> told;  // path -> new target
    for (const std::string& path : {std::string("x.md"), std::string("sub/u.md"), stuck}) {
        for (const LinkRewrite& rewrite : coordinator->linkRewritesAfter(0, path, service.root().native())) {
            told[rewrite.path] = rewrite.newTarget;
            EXPECT_TRUE(rewrite.oldTargets.contains("t")) << path;
        }
    }
    EXPECT_EQ(told, (std::map<std::string, std::string>{{"x.md", "u"}, {"sub/u.md", "u"}}));
    EXPECT_EQ(coordinator->lastLinkRewrite(), 2u);
}

// When the file itself cannot be moved, no other note has been changed to link to it.
TEST_F(VaultServiceWritesTest, AMoveThatFailsTouchesNoLink) {
    write("held/t.md", "t\n");
    write("x.md", "[[t]]\n");
    VaultService& service = open();
    Undeletable held(vault / "held/t.md");
    if (!held.held()) GTEST_SKIP() << "no file can be held in place here: " << held.whyNot();
    EXPECT_THROW(service.moveNote("held/t.md", "u.md", true), Error);
    EXPECT_EQ(read("x.md"), "[[t]]\n");
    EXPECT_EQ(read("held/t.md"), "t\n");
    EXPECT_FALSE(exists("u.md"));
    EXPECT_EQ(coordinator->lastLinkRewrite(), 0u);
}

TEST_F(VaultServiceWritesTest, MoveRefusalsChangeNothing) {
    write("a.md", "a");
    write("b.md", "b");
    write("Locked.md", "l");
    write("notes.txt", "t");
    write("sub/inner.md", "inner");
    write("Linker.md", "[[a]] [[Locked]]\n");
    write("Blocker.md", "a file where a folder would go");
    coordinator->lock("Locked.md");
    coordinator->lock("free.md");
    VaultService& service = open();

    struct Row {
        std::string from, to;
        std::optional<Kind> refusal;  // nothing: another error of its own
    };
    const std::vector<Row> rows = {
        {"../a.md", "../b.md", Kind::invalidPath},
        {"a.md", "../x.md", Kind::invalidPath},
        {"missing.md", "x.txt", Kind::notFound},
        {"a.md", "x.txt", Kind::notMarkdown},
        {"a.md", "b.md", Kind::alreadyExists},
        {"a.md", "A.MD/..//b.md", Kind::alreadyExists},
        {"Locked.md", "x.md", Kind::userEditing},
        {".", "x.md", Kind::invalidPath},      // the vault folder itself
        {"sub", "moved.md", Kind::invalidPath},  // a folder
        {"a.md", ".", Kind::invalidPath},
        {"notes.txt", "sub", Kind::notMarkdown},
        {"a.md", "Blocker.md/renamed.md", std::nullopt},  // the folder cannot be made: no link is touched
        {"a.md", "New#1.md", std::nullopt},         // a name no link can hold
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.from + " -> " + row.to);
        if (row.refusal) {
            EXPECT_EQ(writeFailureOf([&] { service.moveNote(row.from, row.to, true); }), row.refusal);
        } else {
            EXPECT_THROW(service.moveNote(row.from, row.to, true), Error);
        }
        EXPECT_EQ(read("Linker.md"), "[[a]] [[Locked]]\n");
        EXPECT_EQ(read("a.md"), "a");
        EXPECT_EQ(read("sub/inner.md"), "inner");
    }
    // A lock on the destination is not looked at.
    EXPECT_EQ(service.moveNote("b.md", "free.md", true).to, "free.md");
}

TEST_F(VaultServiceWritesTest, RevertsRestoreTheTextFromBefore) {
    write("edited.md", "original");
    write("patched.md", "# H\nx");
    write("deleted.md", "was here");
    VaultService& service = open();
    service.writeNote("created.md", "new", WriteMode::create);
    service.writeNote("edited.md", "changed", WriteMode::overwrite);
    service.patchSection("patched.md", "heading", "H", "append", "y");
    service.deleteNote("deleted.md", true, false);
    std::map<std::string, UUID> ids;
    for (const AgentEdit& entry : journal()) ids.emplace(entry.path, entry.id);

    struct Case {
        std::string path;
        bool restored;
        std::optional<std::string> after;  // the file after the revert; nothing: removed
    };
    const Case cases[] = {
        {"created.md", false, std::nullopt},
        {"edited.md", true, "original"},
        {"patched.md", true, "# H\nx"},
        {"deleted.md", true, "was here"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        for (int attempt = 0; attempt < 2; ++attempt) {  // a revert may be repeated
            RevertResultDTO result = service.revertAgentEdit(ids.at(c.path));
            EXPECT_EQ(result.path, c.path);
            EXPECT_EQ(result.restored, c.restored);
            if (c.after) {
                EXPECT_EQ(read(c.path), *c.after);
            } else {
                EXPECT_FALSE(exists(c.path));
            }
        }
        EXPECT_TRUE(coordinator->edit(ids.at(c.path))->reviewed);
    }
    EXPECT_EQ(read(".trash/deleted.md"), "was here");  // the trashed copy stays
    EXPECT_EQ(journal().size(), 4u);                   // reverts are not journaled
    EXPECT_EQ(service.search("original", 0).total, 1);

    EXPECT_EQ(writeFailureOf([&] { service.revertAgentEdit(UUID::random()); }), Kind::notFound);
    VaultService alone(vault);
    EXPECT_EQ(writeFailureOf([&] { alone.revertAgentEdit(ids.at("edited.md")); }), Kind::notFound);
}

TEST_F(VaultServiceWritesTest, RevertsThatWouldHarmAreRefused) {
    write("a.md", "A");
    write("bad.md", std::string("\xff", 1));
    fs::create_directories(dir / "other");
    dir.write("other/a.md", "other vault's own text");
    VaultService& service = open();
    service.writeNote("a.md", "changed", WriteMode::overwrite);
    const UUID write = journal().at(0).id;
    service.deleteNote("bad.md", true, true);
    const UUID unreadable = journal().at(0).id;

    // The coordinator is shared with the service of another vault: entries stay with theirs.
    VaultService other(dir / "other", coordinator);
    EXPECT_EQ(writeFailureOf([&] { other.revertAgentEdit(write); }), Kind::notFound);
    EXPECT_EQ(dir.read("other/a.md"), "other vault's own text");

    // An entry with neither text would only remove whatever now stands there.
    this->write("bad.md", "a new note");
    EXPECT_EQ(writeFailureOf([&] { service.revertAgentEdit(unreadable); }), Kind::unsupported);
    EXPECT_EQ(read("bad.md"), "a new note");

    // The user's open note is not changed under them.
    coordinator->lock("a.md");
    EXPECT_EQ(writeFailureOf([&] { service.revertAgentEdit(write); }), Kind::userEditing);
    EXPECT_EQ(read("a.md"), "changed");
    EXPECT_FALSE(coordinator->edit(write)->reviewed);
    coordinator->unlock("a.md");
    EXPECT_TRUE(service.revertAgentEdit(write).restored);
    EXPECT_EQ(read("a.md"), "A");
}

// A change is made once its file is renamed into place. With every descriptor taken away at
// that moment, a write, an append, a patch (each also answered as JSON) and a revert return as
// made: the answer is the note as written, the journal holds the change, and the indexes show it
// once descriptors are back. The build before answered them as failures (the note read back for
// the answer could not be opened) with the new text on disk, so that an agent that tried again
// wrote it twice.
TEST_F(VaultServiceWritesTest, AChangeIsMadeOnceRenamedWhateverFailsAfterIt) {
    write("a.md", "# A\nalpha\n");
    VaultService& service = open();
    // Every answer's kind met once while descriptors last.
    service.writeNote("warm.md", "[[a]]\n", WriteMode::create);
    service.patchSection("warm.md", "frontmatter", "title", "replace", "Warm");
    std::optional<welmora::testing::NoDescriptorsLeft> shortage;
    service.afterWriteRenameForTests = [&] { shortage.emplace(); };
    const auto field = [](const std::string& answer, const char* key) { return nlohmann::json::parse(answer).at(key).get<std::string>(); };
    struct Change {
        const char* what;
        std::string path;
        std::string word;  // a word the change brings, which a search then finds
        std::function<std::string(VaultService&)> make;  // the text its answer reports
    };
    const std::vector<Change> changes = {
        {"a create", "new.md", "zebra",
         [](VaultService& s) {
             NoteDTO note = s.writeNote("new.md", "---\ntitle: New\n---\nsee [[a]] zebra\n", WriteMode::create);
             EXPECT_EQ(note.title, "New");
             EXPECT_EQ(note.outgoingLinks.at(0).resolvedPath, "a.md");
             return note.content;
         }},
        {"an append answered as JSON", "a.md", "yak",
         [&](VaultService& s) { return field(s.writeNoteAnswer("a.md", "yak\n", WriteMode::append), "content"); }},
        {"a patch", "a.md", "gnu", [](VaultService& s) { return s.patchSection("a.md", "heading", "A", "append", "gnu").content; }},
        {"a patch answered as JSON", "new.md", "okapi",
         [&](VaultService& s) { return field(s.patchSectionAnswer("new.md", "frontmatter", "title", "replace", "okapi"), "content"); }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        std::string answered;
        std::string failure;
        try {
            answered = change.make(service);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        shortage.reset();
        EXPECT_EQ(failure, "");
        const std::string text = read(change.path);
        EXPECT_NE(text.find(change.word), std::string::npos);
        EXPECT_EQ(answered, text);
        ASSERT_FALSE(journal().empty());
        EXPECT_EQ(journal().front().path, change.path);
        EXPECT_EQ(journal().front().after, text);
        EXPECT_EQ(service.search(change.word, 0).total, 1);
    }

    const std::size_t entries = journal().size();
    const AgentEdit patched = journal().front();
    std::optional<RevertResultDTO> reverted;
    try {
        reverted = service.revertAgentEdit(patched.id);
    } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
    }
    shortage.reset();
    ASSERT_TRUE(reverted);
    EXPECT_TRUE(reverted->restored);
    EXPECT_EQ(read("new.md"), patched.before);
    EXPECT_TRUE(coordinator->edit(patched.id)->reviewed);
    EXPECT_EQ(journal().size(), entries);
    EXPECT_EQ(service.search("okapi", 0).total, 0);
    EXPECT_EQ(service.search("zebra", 0).total, 1);
}

// However few descriptors are left, a write is answered as what it did: a failure, with nothing
// written and nothing journaled, or the note as written, journaled. The appends that returned
// are the note's text, each once, in the journal's order.
TEST_F(VaultServiceWritesTest, AppendsShortOfDescriptorsAreAnsweredAsWhatTheyDid) {
    VaultService& service = open();
    service.writeNote("log.md", "start\n", WriteMode::create);
    std::string expected = "start\n";
    int failed = 0;
    for (int spare = 0; spare < 12; ++spare) {
        SCOPED_TRACE(::testing::Message() << spare << " to spare");
        const std::string line = "line " + std::to_string(spare) + "\n";
        const std::size_t entries = journal().size();
        std::optional<NoteDTO> note;
        std::optional<IOError> failure;
        {
            welmora::testing::DescriptorsLeft shortage(spare);
            try {
                note = service.writeNote("log.md", line, WriteMode::append);
            } catch (const IOError& error) {
                failure = error;
            }
        }
        if (failure) {
            ++failed;
            EXPECT_TRUE(failure->isTemporary()) << failure->what();
            EXPECT_EQ(journal().size(), entries);
        } else {
            ASSERT_TRUE(note);
            expected += line;
            EXPECT_EQ(note->content, expected);
            ASSERT_EQ(journal().size(), entries + 1);
            EXPECT_EQ(journal().front().after, expected);
        }
        EXPECT_EQ(read("log.md"), expected);
    }
    EXPECT_GT(failed, 0);
    EXPECT_LT(failed, 12);
    EXPECT_EQ(service.readNote("log.md").content, expected);
}

// When the record of a note just written cannot be made (memory ran out making it), the change
// stands, journaled and indexed, and is answered as made: writeNote says that the note was
// written (not that the write failed), and the answers written as JSON say so in the record's
// place.
TEST_F(VaultServiceWritesTest, AChangeWhoseRecordCannotBeMadeIsAnsweredAsWritten) {
    write("a.md", "# A\n");
    VaultService& service = open();
    service.makingWrittenRecordForTests = [] { throw std::bad_alloc(); };
    try {
        service.writeNote("new.md", "zebra\n", WriteMode::create);
        ADD_FAILURE() << "answered with a record";
    } catch (const NoteWrittenWithoutRecord& written) {
        EXPECT_EQ(written.relativePath(), "new.md");
        EXPECT_EQ(std::string(written.what()), "new.md was written, but its record could not be made (std::bad_alloc); read the note to see it");
    }
    EXPECT_EQ(read("new.md"), "zebra\n");
    for (const auto& [what, answer] : std::vector<std::pair<const char*, std::function<std::string()>>>{
             {"a write", [&] { return service.writeNoteAnswer("new.md", "yak\n", WriteMode::append); }},
             {"a patch", [&] { return service.patchSectionAnswer("a.md", "heading", "A", "append", "gnu"); }},
         }) {
        SCOPED_TRACE(what);
        const nlohmann::json said = nlohmann::json::parse(answer());
        EXPECT_TRUE(said.at("written").get<bool>());
        EXPECT_NE(said.at("message").get<std::string>().find(" was written, but its record could not be made"), std::string::npos);
        EXPECT_EQ(said.at("path"), journal().front().path);
    }
    EXPECT_EQ(read("new.md"), "zebra\nyak\n");
    EXPECT_EQ(read("a.md"), "# A\ngnu\n");
    EXPECT_EQ(journal().size(), 3u);
    service.makingWrittenRecordForTests = nullptr;
    EXPECT_EQ(service.search("yak", 0).total, 1);
    EXPECT_EQ(service.readNote("a.md").content, "# A\ngnu\n");
}

TEST_F(VaultServiceWritesTest, ConcurrentAppendsLoseNothingAndJournalOneChain) {
    constexpr int kThreads = 16;
    constexpr int kAppends = 50;
    VaultService& service = open();
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < kAppends; ++i) {
                service.writeNote("shared.md", "line " + std::to_string(t) + "-" + std::to_string(i) + "\n", WriteMode::append);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    const std::string text = read("shared.md");
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kAppends; ++i) {
            const std::string line = "line " + std::to_string(t) + "-" + std::to_string(i) + "\n";
            const std::size_t first = text.find(line);
            ASSERT_NE(first, std::string::npos) << line;
            EXPECT_EQ(text.find(line, first + 1), std::string::npos) << line;
        }
    }
    std::vector<AgentEdit> entries = journal();
    std::reverse(entries.begin(), entries.end());  // oldest first
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(kThreads * kAppends));
    EXPECT_EQ(entries.front().before, std::nullopt);
    for (std::size_t i = 1; i < entries.size(); ++i) {
        ASSERT_EQ(entries[i].before, entries[i - 1].after) << "entry " << i;
    }
    EXPECT_EQ(entries.back().after, text);
}

// Reads go on while changes make, remove, move and rebuild what the read looks up: every answer
// is a whole note as one of the states gave it, and nothing read is freed under a reader.
TEST_F(VaultServiceWritesTest, ReadsBesideChangesAnswerWholeNotes) {
    write("reader.md", "# Reader\nsee [[target]]\n");
    write("target.md", "T");
    VaultService& service = open();
    std::atomic<bool> stop = false;
    std::atomic<int> reads = 0;
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t) {
        readers.emplace_back([&] {
            while (!stop) {
                const NoteDTO note = service.readNote("reader.md");
                EXPECT_TRUE(note.content.starts_with("# Reader\nsee [[target]]\n")) << note.content;
                EXPECT_EQ(note.title, std::nullopt);
                ASSERT_FALSE(note.outgoingLinks.empty());
                const std::optional<std::string>& resolved = note.outgoingLinks[0].resolvedPath;
                EXPECT_TRUE(!resolved || *resolved == "target.md" || *resolved == "sub/target.md") << *resolved;
                for (std::size_t i = 1; i < note.outgoingLinks.size(); ++i) EXPECT_EQ(note.outgoingLinks[i].resolvedPath, "reader.md");
                for (const BacklinkDTO& link : service.backlinks("reader.md").items) EXPECT_EQ(link.sourcePath, "reader.md");
                EXPECT_GE(service.listNotes(std::nullopt, true, 0, 0).total, 1);
                ++reads;
            }
        });
    }
    for (int i = 0; i < 40; ++i) {
        service.writeNote("reader.md", "line " + std::to_string(i) + " [[reader]]\n", WriteMode::append);
        if (i % 4 == 0) service.moveNote("target.md", "sub/target.md", false);
        if (i % 4 == 1) service.deleteNote("sub/target.md", true, true);
        if (i % 4 == 2) service.writeNote("target.md", "T", WriteMode::create);
        if (i % 10 == 9) service.reindex();
    }
    while (reads < 10) std::this_thread::yield();
    stop = true;
    for (std::thread& reader : readers) reader.join();
}

TEST_F(VaultServiceWritesTest, OfConcurrentCreatesExactlyOneWins) {
    constexpr int kThreads = 16;
    VaultService& service = open();
    std::latch start(kThreads);
    std::vector<std::optional<Kind>> outcomes(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            outcomes[t] = writeFailureOf([&] { service.writeNote("one.md", "writer " + std::to_string(t), WriteMode::create); });
        });
    }
    for (std::thread& thread : threads) thread.join();

    const auto winners = std::count(outcomes.begin(), outcomes.end(), std::nullopt);
    EXPECT_EQ(winners, 1);
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), Kind::alreadyExists), kThreads - 1);
    const int winner = static_cast<int>(std::find(outcomes.begin(), outcomes.end(), std::nullopt) - outcomes.begin());
    EXPECT_EQ(read("one.md"), "writer " + std::to_string(winner));
    EXPECT_EQ(journal().size(), 1u);
}

}  // namespace

// A write that fails after making folders for its file (a name too long for the file system)
// takes them back: a failed change leaves the vault as it was.
TEST_F(VaultServiceWritesTest, AFailedWriteLeavesNoFolderItMade) {
    write("a.md", "a");
    VaultService& service = open();
    const std::string tooLong(300, 'n');
    for (const std::string& path : {"new/deeper/" + tooLong + "/x.md", "new/deeper/" + tooLong + ".md"}) {
        EXPECT_THROW(service.writeNote(path, "x", WriteMode::create, "agent"), Error) << path;
        EXPECT_FALSE(exists("new")) << path;
    }
    EXPECT_THROW(service.moveNote("a.md", "moved/" + tooLong + ".md", true), Error);
    EXPECT_FALSE(exists("moved"));
    EXPECT_EQ(read("a.md"), "a");
    // Folders that were there before stay.
    fs::create_directories(vault / "kept");
    EXPECT_THROW(service.writeNote("kept/" + tooLong + ".md", "x", WriteMode::create, "agent"), Error);
    EXPECT_TRUE(exists("kept"));
    EXPECT_TRUE(journal().empty());
}

// A name that begins with a space is reached through a leading slash ("/ x.md"); whatever the
// service does with such a note afterwards (the answer of a write, a revert from the journal)
// names that same note, never "x.md" beside it.
TEST_F(VaultServiceWritesTest, NotesWhoseNamesBeginWithASpaceStayThemselves) {
    write(" x.md", "spaced");
    write("x.md", "plain");
    VaultService& service = open();
    NoteDTO written = service.writeNote("/ x.md", "spaced+", WriteMode::overwrite, "agent");
    EXPECT_EQ(written.path, " x.md");
    EXPECT_EQ(written.content, "spaced+");
    NoteDTO created = service.writeNote("/ sub/new.md", "new", WriteMode::create, "agent");
    EXPECT_EQ(created.path, " sub/new.md");
    EXPECT_EQ(read(" sub/new.md"), "new");
    NoteDTO patched = service.patchSection("/ x.md", "frontmatter", "title", "replace", "T", "agent");
    EXPECT_EQ(patched.path, " x.md");

    const std::vector<AgentEdit> edits = journal();
    ASSERT_EQ(edits.size(), 3u);
    service.revertAgentEdit(edits[0].id);  // the patch
    service.revertAgentEdit(edits[2].id);  // the overwrite
    EXPECT_EQ(read(" x.md"), "spaced");
    EXPECT_EQ(read("x.md"), "plain");
}

// The hidden temporary files below `folder`, as names relative to it.
static std::vector<std::string> temporariesBelow(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (welmora::files::isTemporaryName(entry.path().filename().string()))
            found.push_back(fs::relative(entry.path(), folder).string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

// A writer killed in the middle of its writes leaves its temporary file behind; a service opening
// the vault removes it, and the note holds either the old or the new text, whole. A temporary
// file some live write holds, hidden folders and files of other names are left alone.
TEST_F(VaultServiceWritesTest, OpeningRemovesTheTemporariesOfWritesThatNeverEnded) {
    const std::string oldText(600 * 1024, 'o');
    const std::string newText(600 * 1024, 'n');
    write("sub/big.md", oldText);
    std::vector<std::string> left;
    for (int attempt = 0; attempt < 200 && left.empty(); ++attempt) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (bool flip = false;; flip = !flip) welmora::files::writeAtomically(vault / "sub/big.md", flip ? oldText : newText);
        }
        // Killed while a temporary file stands beside the note: a write under way.
        while (temporariesBelow(vault).empty()) {
        }
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        left = temporariesBelow(vault);
    }
    ASSERT_EQ(left.size(), 1u) << "a kill during a write leaves its temporary file";
    EXPECT_TRUE(left.front().starts_with("sub/.big.md.tmp-")) << left.front();

    write(".git/.config.md.tmp-AbC123", "a hidden folder's own");
    write("sub/.notes.txt.tmp-AbC123", "not a note's");
    // The leftover of a note named as long as a file name may be: its name cut short, ".md" kept.
    write("sub/." + std::string(240, 'n') + ".md.tmp-Cut123", "a long-named note's");
    write("sub/.held.md.tmp-AbC123", "a live write's");
    const int writer = ::open((vault / "sub/.held.md.tmp-AbC123").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::flock(writer, LOCK_EX), 0);

    VaultService& service = open();
    EXPECT_EQ(service.vaultInfo().noteCount, 1);
    EXPECT_EQ(temporariesBelow(vault),
              (std::vector<std::string>{".git/.config.md.tmp-AbC123", "sub/.held.md.tmp-AbC123", "sub/.notes.txt.tmp-AbC123"}));
    const std::string note = read("sub/big.md");
    EXPECT_TRUE(note == oldText || note == newText) << "the note is whole: " << note.size() << " bytes";
    ::close(writer);

    write("sub/.big.md.tmp-Again1", "another leftover");
    // A service that reads its indexes on first use (the window's) removes them when it is made.
    VaultService later(vault, coordinator, VaultService::Indexing::onFirstUse);
    EXPECT_FALSE(exists("sub/.big.md.tmp-Again1"));
    EXPECT_FALSE(exists("sub/.held.md.tmp-AbC123")) << "its writer is gone";
}

// A move ended (the process killed) between its rename and its link rewrites leaves the notes
// that linked to it pointing at the old name. The next opening of the vault finishes the
// rewrites from the record the move kept, says which notes it could not rewrite, and answers as
// a vault read afresh; its record is gone then.
TEST_F(VaultServiceWritesTest, AMoveKilledBetweenItsRenameAndItsRewritesIsFinishedAtTheNextOpening) {
    write("t.md", "see [[t]]\n");
    write("x.md", "[[t]] and [[T|shown]]\n");
    write("y.md", "[[t#Part]] as well\n");
    write("other.md", "[[x]] only\n");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        VaultService moving(vault, coordinator);
        moving.afterMoveRenameForTests = [] { ::raise(SIGKILL); };
        moving.moveNote("t.md", "sub/u.md", true);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // Moved, and nothing rewritten yet: the links lead nowhere.
    EXPECT_FALSE(exists("t.md"));
    EXPECT_EQ(read("sub/u.md"), "see [[t]]\n");
    EXPECT_EQ(read("x.md"), "[[t]] and [[T|shown]]\n");
    ASSERT_TRUE(fs::is_directory(PendingMove::folderIn(vault)));
    // Meanwhile one linking note became unreadable as text: its links cannot be rewritten.
    write("y.md", "[[t#Part]] \xff\xfe as well\n");

    VaultService& service = open();
    ASSERT_EQ(service.finishedMoves().size(), 1u);
    const MoveResultDTO& finished = service.finishedMoves().front();
    EXPECT_EQ(finished.from, "t.md");
    EXPECT_EQ(finished.to, "sub/u.md");
    EXPECT_EQ(finished.updatedLinks, 3);
    EXPECT_EQ(finished.linksNotUpdated, std::vector<std::string>{"y.md"});
    EXPECT_EQ(VaultService::finishedMoveMessage(finished),
              "Finished the interrupted move of t.md to sub/u.md: 3 links updated; links not updated in y.md");
    EXPECT_EQ(read("x.md"), "[[u]] and [[u|shown]]\n");
    EXPECT_EQ(read("sub/u.md"), "see [[u]]\n");
    EXPECT_EQ(read("other.md"), "[[x]] only\n");
    EXPECT_FALSE(exists(PendingMove::folderIn(vault).lexically_relative(vault).string())) << "the record went";
    std::vector<std::string> backlinks;
    for (const BacklinkDTO& link : service.backlinks("sub/u.md").items) backlinks.push_back(link.sourcePath);
    EXPECT_EQ(backlinks, (std::vector<std::string>{"sub/u.md", "x.md", "x.md"}));
    // The window's lists and an open editor hear of the move and the rewrites.
    EXPECT_EQ(coordinator->lastMove(), 1u);
    EXPECT_EQ(coordinator->linkRewritesAfter(0, "x.md", service.root().native()).size(), 1u);

    // Finished once.
    VaultService again(vault, coordinator);
    EXPECT_TRUE(again.finishedMoves().empty());
}

// A move whose linking notes cannot be read after its rename, for want of descriptors, names
// them as not updated and keeps its record, so that the next opening of the vault rewrites them;
// the build before dropped the record (the links stayed broken for good) or, when the note's
// path could not be looked up either, failed the move after its file had moved.
TEST_F(VaultServiceWritesTest, LinksAMoveCouldNotRewriteForWantOfDescriptorsAreRewrittenAtTheNextOpening) {
    write("t.md", "see [[t]]\n");
    write("x.md", "[[t]] and [[T|shown]]\n");
    write("y.md", "[[t#Part]] as well\n");
    VaultService& moving = open();
    // Every answer's kind met once while descriptors last.
    moving.moveNote("y.md", "z.md", true);
    moving.moveNote("z.md", "y.md", true);
    std::optional<welmora::testing::NoDescriptorsLeft> shortage;
    moving.afterMoveRenameForTests = [&] { shortage.emplace(); };
    std::optional<MoveResultDTO> result;
    std::string failure;
    try {
        result = moving.moveNote("t.md", "sub/u.md", true);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    shortage.reset();
    ASSERT_TRUE(result) << failure;
    EXPECT_EQ(result->updatedLinks, 0);
    EXPECT_EQ(result->linksNotUpdated, (std::vector<std::string>{"sub/u.md", "x.md", "y.md"}));
    EXPECT_FALSE(exists("t.md"));
    EXPECT_EQ(read("sub/u.md"), "see [[t]]\n");
    EXPECT_EQ(read("x.md"), "[[t]] and [[T|shown]]\n");
    EXPECT_TRUE(fs::is_directory(PendingMove::folderIn(vault))) << "the record stays";
    service.reset();

    VaultService& next = open();
    ASSERT_EQ(next.finishedMoves().size(), 1u);
    EXPECT_EQ(next.finishedMoves().front().updatedLinks, 4);
    EXPECT_TRUE(next.finishedMoves().front().linksNotUpdated.empty());
    EXPECT_EQ(read("sub/u.md"), "see [[u]]\n");
    EXPECT_EQ(read("x.md"), "[[u]] and [[u|shown]]\n");
    EXPECT_EQ(read("y.md"), "[[u#Part]] as well\n");
    EXPECT_FALSE(fs::exists(PendingMove::folderIn(vault))) << "the record went";
}

// With ever more descriptors to spare, a move either fails with an error that says so before
// anything changed, or moves the note and rewrites its links, or names the links it could not
// rewrite and keeps its record for the next opening, which rewrites them. It never moves the note
// leaving links it could not rewrite without a record, as the build before did with one to spare
// (the record, two descriptors at once, could not be made, and the move went on without it; the
// linking note, in a folder, could not be looked up with one).
TEST_F(VaultServiceWritesTest, AMoveShortOfDescriptorsNeverLeavesLinksBrokenForGood) {
    bool moved = false;
    for (int spare = 0; spare < 32 && !moved; ++spare) {
        SCOPED_TRACE(::testing::Message() << spare << " to spare");
        service.reset();
        fs::remove_all(vault);
        write("t.md", "see [[t]]\n");
        write("notes/x.md", "[[t]] and [[T|shown]]\n");
        write("w.md", "w\n");
        write("v.md", "[[w]]\n");
        VaultService& moving = open();
        // Every answer's kind met once while descriptors last: a move that rewrites a link.
        moving.moveNote("w.md", "w2.md", true);
        std::optional<MoveResultDTO> result;
        std::optional<IOError> failure;
        {
            welmora::testing::DescriptorsLeft shortage(spare);
            try {
                result = moving.moveNote("t.md", "u.md", true);
            } catch (const IOError& error) {
                failure = error;
            }
        }
        // A record of the move stands in the records' folder.
        bool recorded = false;
        std::error_code ec;
        for (fs::directory_iterator it(PendingMove::folderIn(vault), ec), end; !ec && it != end; it.increment(ec))
            recorded = recorded || it->path().extension() == ".json";
        if (failure) {
            EXPECT_TRUE(failure->isTemporary()) << failure->what();
            EXPECT_TRUE(exists("t.md"));
            EXPECT_FALSE(exists("u.md"));
            EXPECT_EQ(read("notes/x.md"), "[[t]] and [[T|shown]]\n");
            EXPECT_FALSE(fs::exists(PendingMove::folderIn(vault)));
            continue;
        }
        ASSERT_TRUE(result);
        EXPECT_FALSE(exists("t.md"));
        if (result->linksNotUpdated.empty()) {
            EXPECT_EQ(result->updatedLinks, 3);
            EXPECT_FALSE(recorded);
            moved = true;
            continue;
        }
        EXPECT_TRUE(recorded) << ::testing::PrintToString(result->linksNotUpdated) << " not updated, and no record kept";
        service.reset();
        VaultService& next = open();
        EXPECT_EQ(next.finishedMoves().size(), 1u);
        EXPECT_EQ(read("u.md"), "see [[u]]\n");
        EXPECT_EQ(read("notes/x.md"), "[[u]] and [[u|shown]]\n");
        EXPECT_FALSE(fs::exists(PendingMove::folderIn(vault)));
    }
    EXPECT_TRUE(moved);
}

// A record of a move whose rename never happened (killed before it) is dropped with nothing
// changed; one that a move under way holds (another process's) is left to it; one that cannot
// be read, or that names paths outside the vault, changes nothing outside it.
TEST_F(VaultServiceWritesTest, OnlyMovesThatWereRenamedAndNoLongerRunAreFinished) {
    write("t.md", "# T\n");
    write("x.md", "[[t]]\n");
    write("../outside.md", "[[t]] outside\n");
    const PendingMove::Plan notRenamed{"t.md", "u.md", {"t"}, "u", {"x.md"}};
    std::optional<PendingMove> left = PendingMove::record(vault, notRenamed);
    ASSERT_TRUE(left);
    left.reset();  // the process that made it is gone
    {
        VaultService service(vault, coordinator);
        EXPECT_TRUE(service.finishedMoves().empty());
        EXPECT_EQ(read("x.md"), "[[t]]\n");
        EXPECT_FALSE(fs::exists(PendingMove::folderIn(vault)));
    }

    fs::rename(vault / "t.md", vault / "u.md");
    std::optional<PendingMove> held = PendingMove::record(vault, notRenamed);
    ASSERT_TRUE(held);
    {
        VaultService service(vault, coordinator);
        EXPECT_TRUE(service.finishedMoves().empty()) << "a move under way keeps its record";
        EXPECT_EQ(read("x.md"), "[[t]]\n");
    }
    held.reset();
    dir.write("vault/.welmora-moves/broken.json", "{\"from\": ");
    std::optional<PendingMove> outside = PendingMove::record(vault, {"t.md", "u.md", {"t"}, "u", {"../outside.md", "/etc/hostname"}});
    ASSERT_TRUE(outside);
    outside.reset();
    VaultService service(vault, coordinator);
    ASSERT_EQ(service.finishedMoves().size(), 2u);
    EXPECT_EQ(read("x.md"), "[[u]]\n");
    EXPECT_EQ(dir.read("outside.md"), "[[t]] outside\n");
    std::vector<std::string> notUpdated;
    for (const MoveResultDTO& move : service.finishedMoves())
        notUpdated.insert(notUpdated.end(), move.linksNotUpdated.begin(), move.linksNotUpdated.end());
    EXPECT_EQ(notUpdated, (std::vector<std::string>{"../outside.md", "/etc/hostname"}));
    // The finished records went; the one that cannot be read is kept aside (and said).
    std::vector<std::string> kept;
    for (const auto& entry : fs::directory_iterator(PendingMove::folderIn(vault))) kept.push_back(entry.path().filename());
    EXPECT_EQ(kept, std::vector<std::string>{"broken.json.unreadable"});
    EXPECT_EQ(read(".welmora-moves/broken.json.unreadable"), "{\"from\": ");
    EXPECT_EQ(service.interruptedMoveMessages().back(),
              "The record of an interrupted move, .welmora-moves/broken.json, could not be read, so the links it was to update were "
              "left as they are; it is kept as .welmora-moves/broken.json.unreadable");
}

// A move whose rewrites could not be made (no descriptors after its rename) keeps its record;
// when the same note moves again, the rewrites it still owes are made to the note's newest name
// and its record goes once they are. The build before left the record naming the place the note
// had left, and the next opening dropped it as a move never made: the linking notes kept the
// first name for good.
TEST_F(VaultServiceWritesTest, RewritesAMoveStillOwesFollowTheNoteWhenItMovesAgain) {
    write("t.md", "# T\n");
    write("x.md", "see [[t]] and [[t|the plan]]\n");
    write("y.md", "[[y]] alone\n");
    VaultService& moving = open();
    // Every answer's kind met once while descriptors last.
    moving.moveNote("y.md", "z.md", true);
    std::optional<welmora::testing::NoDescriptorsLeft> shortage;
    moving.afterMoveRenameForTests = [&] { shortage.emplace(); };
    const MoveResultDTO first = moving.moveNote("t.md", "u.md", true);
    shortage.reset();
    moving.afterMoveRenameForTests = nullptr;
    EXPECT_EQ(first.linksNotUpdated, std::vector<std::string>{"x.md"});
    EXPECT_EQ(read("x.md"), "see [[t]] and [[t|the plan]]\n");

    const MoveResultDTO second = moving.moveNote("u.md", "sub/v.md", true);
    EXPECT_EQ(second.updatedLinks, 2);
    EXPECT_TRUE(second.linksNotUpdated.empty());
    EXPECT_EQ(read("x.md"), "see [[v]] and [[v|the plan]]\n");
    EXPECT_FALSE(fs::exists(PendingMove::folderIn(vault))) << "the records went";
    std::vector<std::string> backlinks;
    for (const BacklinkDTO& link : moving.backlinks("sub/v.md").items) backlinks.push_back(link.sourcePath);
    EXPECT_EQ(backlinks, (std::vector<std::string>{"x.md", "x.md"}));
    service.reset();
    VaultService& next = open();
    EXPECT_TRUE(next.interruptedMoveMessages().empty());
    EXPECT_EQ(read("x.md"), "see [[v]] and [[v|the plan]]\n");
}

// However few descriptors the second move of a note has, the rewrites the first one owes are
// never lost: the second move fails with nothing changed (and the next opening finishes the first
// to where the note stayed), or moves the note, and the links lead to it at its newest place once
// the vault is next opened, whether the second move made them, took the first's record along or
// left its own record to lead the way.
TEST_F(VaultServiceWritesTest, RewritesOwedByAMoveSurviveASecondMoveShortOfDescriptors) {
    std::set<std::string> outcomes;
    for (int spare = 0; spare < 10; ++spare) {
        SCOPED_TRACE(::testing::Message() << spare << " to spare");
        service.reset();
        fs::remove_all(vault);
        write("t.md", "# T\n");
        write("notes/x.md", "see [[t]]\n");
        write("w.md", "[[w]]\n");
        VaultService& moving = open();
        // Every answer's kind met once while descriptors last.
        moving.moveNote("w.md", "w2.md", true);
        std::optional<welmora::testing::NoDescriptorsLeft> shortage;
        moving.afterMoveRenameForTests = [&] { shortage.emplace(); };
        moving.moveNote("t.md", "u.md", true);
        shortage.reset();
        moving.afterMoveRenameForTests = nullptr;
        ASSERT_EQ(read("notes/x.md"), "see [[t]]\n");
        bool moved = false;
        {
            welmora::testing::DescriptorsLeft few(spare);
            try {
                moving.moveNote("u.md", "v.md", true);
                moved = true;
            } catch (const IOError& error) {
                few.end();
                EXPECT_TRUE(error.isTemporary()) << error.what();
            }
        }
        const std::string rewritten = read("notes/x.md");
        outcomes.insert(!moved ? "refused" : rewritten == "see [[v]]\n" ? "rewritten at once" : "rewritten at the next opening");
        service.reset();
        VaultService& next = open();
        const std::string name = moved ? "v" : "u";
        EXPECT_TRUE(exists(name + ".md"));
        EXPECT_EQ(read("notes/x.md"), "see [[" + name + "]]\n") << ::testing::PrintToString(next.interruptedMoveMessages());
        EXPECT_FALSE(fs::exists(PendingMove::folderIn(vault)));
    }
    EXPECT_TRUE(outcomes.contains("refused"));
    EXPECT_TRUE(outcomes.contains("rewritten at once"));
}

// A note moved again and again while rewrites are owed, each move after its rename short of
// descriptors in its own way:
//  - 'n': none at all, so neither its rewrites nor the records of owed ones can be written;
//  - 'r': none for its rewrites, given back before the records of owed ones are pointed on;
//  - 'o': enough for everything.
// Some notes link to the note's first name; with `linkEachName` each later name gets a linking
// note too. Whatever the moves could carry on, once the vault is next opened every one of them
// links to the note's last name, the opening tells of moves to that name only, and no record is
// left. The build before let a move remove a record with nothing of its own to rewrite (a relay
// kept by the move before, whose owed record could not be pointed on) while the record leading
// into it still named an older place: from the third move on, the first name's links were lost
// ("nno": the next opening finished the move of t.md to n1.md, where the note no longer was).
TEST_F(VaultServiceWritesTest, RewritesOwedOverManyMovesReachTheNoteAtItsLastName) {
    struct Case {
        std::string moves;
        bool linkEachName;
    };
    const std::vector<Case> cases = {
        {"nno", false},   {"nnoo", false},  {"nnn", false},  {"nnnno", false}, {"nrno", false},  {"nnro", false},
        {"nonno", false}, {"nnrnn", false}, {"rrr", false},  {"nno", true},    {"nnnn", true},   {"nrnro", true},
        {"onnno", true},  {"nnrnnr", true}, {"ooo", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.moves + (c.linkEachName ? ", a linking note for each name" : ""));
        service.reset();
        fs::remove_all(vault);
        write("t.md", "# T\n");
        write("notes/x.md", "see [[t]] and [[t#T|the top]]\n");
        write("y.md", "[[t]]\n");
        write("w.md", "[[w]]\n");
        VaultService& moving = open();
        // Every answer's kind met once while descriptors last.
        moving.moveNote("w.md", "w2.md", true);
        std::vector<std::string> linking{"y.md"};
        std::optional<welmora::testing::NoDescriptorsLeft> shortage;
        std::string at = "t.md";
        for (std::size_t m = 0; m < c.moves.size(); ++m) {
            if (c.linkEachName && m > 0) {
                linking.push_back("l" + std::to_string(m) + ".md");
                moving.writeNote(linking.back(), "[[" + fs::path(at).stem().string() + "]]\n", WriteMode::create);
            }
            const char kind = c.moves[m];
            moving.afterMoveRenameForTests = [&] {
                if (kind != 'o') shortage.emplace();
            };
            moving.beforeMoveRecordRepointForTests = [&] {
                if (kind == 'r') shortage.reset();
            };
            const std::string to = (m % 2 == 0 ? "" : "box/") + ("n" + std::to_string(m + 1)) + ".md";
            std::string failure;
            try {
                moving.moveNote(at, to, true);
            } catch (const std::exception& error) {
                failure = error.what();
            }
            shortage.reset();
            ASSERT_EQ(failure, "") << "move " << m + 1;
            at = to;
        }
        service.reset();

        VaultService& next = open();
        const std::string name = fs::path(at).stem().string();
        EXPECT_EQ(read("notes/x.md"), "see [[" + name + "]] and [[" + name + "#T|the top]]\n");
        for (const std::string& note : linking) EXPECT_EQ(read(note), "[[" + name + "]]\n") << note;
        for (const MoveResultDTO& finished : next.finishedMoves()) {
            EXPECT_EQ(finished.to, at) << VaultService::finishedMoveMessage(finished);
            EXPECT_TRUE(finished.linksNotUpdated.empty()) << VaultService::finishedMoveMessage(finished);
        }
        EXPECT_FALSE(fs::exists(PendingMove::folderIn(vault))) << "records are left";
        service.reset();
        EXPECT_TRUE(open().interruptedMoveMessages().empty());
    }
}

// Records of three moves of a note whose rewrites none of them could make: the first owes the
// links to the note's first name, the two after it only lead the way. An opening short of
// descriptors finishes what it can and keeps what the rest needs, however few it has: once the
// vault is opened with descriptors enough, the links lead to the note's last name and no record
// is left. The build before removed the records that lead the way (nothing of their own to
// rewrite) while the first one, not rewritten, still named the note's first place.
TEST_F(VaultServiceWritesTest, AnOpeningShortOfDescriptorsKeepsTheRecordsThatLeadTheWay) {
    const fs::path kept = dir / "kept";
    {
        write("t.md", "# T\n");
        write("notes/x.md", "see [[t]]\n");
        write("w.md", "[[w]]\n");
        VaultService& moving = open();
        // Every answer's kind met once while descriptors last.
        moving.moveNote("w.md", "w2.md", true);
        std::optional<welmora::testing::NoDescriptorsLeft> shortage;
        moving.afterMoveRenameForTests = [&] { shortage.emplace(); };
        for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{{"t.md", "n1.md"}, {"n1.md", "box/n2.md"}, {"box/n2.md", "n3.md"}}) {
            moving.moveNote(from, to, true);
            shortage.reset();
        }
        service.reset();
        ASSERT_EQ(read("notes/x.md"), "see [[t]]\n");
        std::size_t records = 0;
        for (const auto& entry : fs::directory_iterator(PendingMove::folderIn(vault))) records += entry.path().extension() == ".json";
        ASSERT_EQ(records, 3u);
        fs::copy(vault, kept, fs::copy_options::recursive);
    }
    std::set<std::string> outcomes;
    for (int spare = 0; spare < 16; ++spare) {
        SCOPED_TRACE(::testing::Message() << spare << " to spare");
        service.reset();
        fs::remove_all(vault);
        fs::copy(kept, vault, fs::copy_options::recursive);
        {
            welmora::testing::DescriptorsLeft few(spare);
            try {
                VaultService shortOfDescriptors(vault, coordinator, VaultService::Indexing::onFirstUse);
            } catch (const IOError& error) {
                few.end();
                EXPECT_TRUE(error.isTemporary()) << error.what();
            }
        }
        outcomes.insert(read("notes/x.md") == "see [[n3]]\n" ? "rewritten short of descriptors" : "left for the next opening");
        VaultService& next = open();
        EXPECT_EQ(read("notes/x.md"), "see [[n3]]\n");
        for (const MoveResultDTO& finished : next.finishedMoves()) EXPECT_EQ(finished.to, "n3.md") << VaultService::finishedMoveMessage(finished);
        EXPECT_FALSE(fs::exists(PendingMove::folderIn(vault))) << "records are left";
    }
    EXPECT_EQ(outcomes.size(), 2u);
}

// A record of a move that cannot be read (damaged) cannot say what its move was to rewrite: it is
// kept aside under a name no opening reads again, and the opening says which record it was and
// where it lies, once. The build before deleted it without a word.
TEST_F(VaultServiceWritesTest, AMoveRecordThatCannotBeReadIsKeptAsideAndSaid) {
    write("u.md", "# U\n");
    write("x.md", "see [[t]]\n");
    write(".welmora-moves/0A1B.json", "{\"from\": \"t.md\", \"to\": ");
    write(".welmora-moves/1C2D.json", R"({"from":"t.md","to":"u.md","forms":["t"],"newTarget":"u","notes":["x.md"]})");
    VaultService& opened = open();
    EXPECT_EQ(opened.interruptedMoveMessages(),
              (std::vector<std::string>{"Finished the interrupted move of t.md to u.md: 1 link updated",
                                        "The record of an interrupted move, .welmora-moves/0A1B.json, could not be read, so the links it was "
                                        "to update were left as they are; it is kept as .welmora-moves/0A1B.json.unreadable"}));
    EXPECT_EQ(read(".welmora-moves/0A1B.json.unreadable"), "{\"from\": \"t.md\", \"to\": ");
    EXPECT_FALSE(exists(".welmora-moves/0A1B.json"));
    EXPECT_FALSE(exists(".welmora-moves/1C2D.json"));
    EXPECT_EQ(read("x.md"), "see [[u]]\n");
    service.reset();
    VaultService& again = open();
    EXPECT_TRUE(again.interruptedMoveMessages().empty());
    EXPECT_EQ(read(".welmora-moves/0A1B.json.unreadable"), "{\"from\": \"t.md\", \"to\": ");
}

// A record whose note is at neither of its places any more (moved or removed by another program
// since) cannot lead its links anywhere: the opening drops it and names the notes that keep the
// old name (the build before dropped it unsaid).
TEST_F(VaultServiceWritesTest, ARecordWhoseNoteIsAtNeitherPlaceNamesTheNotesLeftAsTheyWere) {
    write("x.md", "see [[t]]\n");
    write(".welmora-moves/3C4D.json", R"({"from":"t.md","to":"u.md","forms":["t"],"newTarget":"u","notes":["x.md"]})");
    VaultService& opened = open();
    EXPECT_EQ(opened.interruptedMoveMessages(),
              std::vector<std::string>{"Finished the interrupted move of t.md to u.md: 0 links updated; links not updated in x.md"});
    EXPECT_EQ(read("x.md"), "see [[t]]\n");
    EXPECT_FALSE(fs::exists(PendingMove::folderIn(vault)));
}

}  // namespace welmora
