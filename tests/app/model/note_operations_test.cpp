// Creating, renaming, moving, duplicating and deleting notes through the model: real vault
// folders, the model's own vault service and server, the status line and the files on disk.
#include "service_fixture.hpp"

#include "kit/ai/llm_config.hpp"
#include "kit/ai/stub_drafter.hpp"
#include "server/pending_move.hpp"
#include "support/descriptor_shortage.hpp"
#include "support/fake_model_server.hpp"
#include "support/undeletable.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>

namespace welmora::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAbsent = "(absent)";

std::string fileText(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) return kAbsent;
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool reported(const ServiceFixture& f, const std::string& status) {
    return std::find(f.statuses.begin(), f.statuses.end(), status) != f.statuses.end();
}

struct Row {
    std::string what;
    std::map<std::string, std::string> files;                 // the vault before
    std::function<void(ServiceFixture&)> operation;
    std::optional<std::string> status;                        // nothing: no status at all
    std::map<std::string, std::string> after;                 // path -> text, or kAbsent
    std::optional<std::string> selected = std::nullopt;       // the selected note afterwards
    std::optional<std::string> held = std::nullopt;           // a note no write can change
};

void run(const Row& row) {
    SCOPED_TRACE(row.what);
    ServiceFixture f;
    f.createWithPort(0);
    TempDir vault;
    for (const auto& [path, text] : row.files) vault.write(path, text);
    std::optional<Undeletable> held;
    if (row.held) {
        held.emplace(vault / *row.held);
        if (!held->held()) GTEST_SKIP() << "no note can be held unchangeable here: " << held->whyNot();
    }
    ASSERT_TRUE(f.openAndSettle(vault.path()));
    f.statuses.clear();
    row.operation(f);
    ASSERT_TRUE(f.settle());
    if (row.status) {
        EXPECT_TRUE(reported(f, *row.status)) << "reported: " << ::testing::PrintToString(f.statuses);
    } else {
        EXPECT_TRUE(f.statuses.empty()) << "reported: " << ::testing::PrintToString(f.statuses);
    }
    for (const auto& [path, text] : row.after) EXPECT_EQ(fileText(vault / path), text) << path;
    if (row.selected) {
        ASSERT_TRUE(f.model->selectedNote());
        EXPECT_EQ(f.model->selectedNote()->relativePath, *row.selected);
    }
}

const std::string kArrow = " \u2192 ";
const std::string kDot = " \u00B7 ";
// A note held unchangeable: it reads, but cannot be rewritten. Alone in its folder, should the
// folder's write right be what holds it.
const std::string kStuck = "held/stuck.md";

// Every file below `folder`, hidden ones and the trash included: path -> text.
std::map<std::string, std::string> everyFile(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).generic_string()] = fileText(entry.path());
    }
    return files;
}

TEST(NoteOperations, ADuplicateOfANoteThatCannotBeReadForNowFailsAndSaysSo) {
    // Out of descriptors the note's text is not known: no copy is made and the status says why,
    // where nothing was said, as for a note that is not text.
    ServiceFixture f;
    f.createWithPort(0);
    TempDir vault;
    vault.write("Plan.md", "plan\n");
    vault.write("Binary.md", "\xff\xfe\n");
    ASSERT_TRUE(f.openAndSettle(vault.path()));
    // A note that is not text is not copied (so nothing is written that a reload could pick up
    // later); the types the sanitizers check are met meanwhile.
    f.model->notes().duplicateNote(f.note("Binary.md"));
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(fileText(vault / "Binary copy.md"), kAbsent);
    f.statuses.clear();
    bool reportedFailure = false;
    {
        NoDescriptorsLeft shortage;
        f.model->notes().duplicateNote(f.note("Plan.md"));
        reportedFailure = f.until([&] { return f.model->status().starts_with("Duplicate failed: cannot read "); });
    }
    EXPECT_TRUE(reportedFailure) << ::testing::PrintToString(f.statuses);
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(fileText(vault / "Plan copy.md"), kAbsent);
    f.model->notes().duplicateNote(f.note("Plan.md"));
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(fileText(vault / "Plan copy.md"), "plan\n");
}

TEST(NoteOperations, StatusAndFilesOfEachCase) {
    const std::map<std::string, std::string> two = {{"a.md", "a\n"}, {"b.md", "b\n"}};
    auto note = [](ServiceFixture& f, const std::string& path) { return f.note(path); };
    const std::vector<Row> rows = {
        // Creating.
        {"name and folder are cleaned", two, [](ServiceFixture& f) { f.model->notes().newNote("  Ideas.md ", "/Projects/ "); },
         "Created Projects/Ideas.md", {{"Projects/Ideas.md", "# Ideas\n\n"}}, "Projects/Ideas.md"},
        {"the same name again is numbered", two,
         [](ServiceFixture& f) {
             f.model->notes().newNote("Ideas", "Projects");
             ASSERT_TRUE(f.settle());
             f.model->notes().newNote("Ideas.md", "Projects");
         },
         "Created Projects/Ideas 2.md", {{"Projects/Ideas.md", "# Ideas\n\n"}, {"Projects/Ideas 2.md", "# Ideas\n\n"}},
         "Projects/Ideas 2.md"},
        {"slashes and colons become dashes", two, [](ServiceFixture& f) { f.model->notes().newNote("a/b:c", ""); }, "Created a-b-c.md",
         {{"a-b-c.md", "# a-b-c\n\n"}}},
        {"the extension goes in any case", two, [](ServiceFixture& f) { f.model->notes().newNote("Plan.MD", ""); }, "Created Plan.md",
         {{"Plan.md", "# Plan\n\n"}}},
        {"only spaces: nothing", two, [](ServiceFixture& f) { f.model->notes().newNote(" \t ", ""); }, std::nullopt, {{" .md", kAbsent}}},
        {"only the extension: nothing", two, [](ServiceFixture& f) { f.model->notes().newNote(".md", ""); }, std::nullopt, {{".md", kAbsent}}},
        {"\".\" is the root", two, [](ServiceFixture& f) { f.model->notes().newNote("Top", "."); }, "Created Top.md", {{"Top.md", "# Top\n\n"}}},
        {"an existing name is numbered", two, [](ServiceFixture& f) { f.model->notes().newNote("a", ""); }, "Created a 2.md",
         {{"a.md", "a\n"}, {"a 2.md", "# a\n\n"}}},
        {"a hidden name is refused", two, [](ServiceFixture& f) { f.model->notes().newNote(".hidden", ""); }, "Create failed: invalid name",
         {{".hidden.md", kAbsent}}},
        {"a control character is refused", two, [](ServiceFixture& f) { f.model->notes().newNote("bad\x01name", ""); },
         "Create failed: invalid name", {{"bad\x01name.md", kAbsent}}},
        {"a C1 control character is refused", two, [](ServiceFixture& f) { f.model->notes().newNote("bad\xC2\x85name", ""); },
         "Create failed: invalid name", {{"bad\xC2\x85name.md", kAbsent}}},
        {"a folder leaving the vault is refused", two, [](ServiceFixture& f) { f.model->notes().newNote("x", "../out"); },
         "Create failed: invalid name", {}},

        // Renaming.
        {"a rename gives the extension .md", {{"Notes/Old.markdown", "old\n"}},
         [note](ServiceFixture& f) { f.model->notes().renameNote(note(f, "Notes/Old.markdown"), "New"); }, "Renamed" + kArrow + "Notes/New.md",
         {{"Notes/New.md", "old\n"}, {"Notes/Old.markdown", kAbsent}}, "Notes/New.md"},
        {"renaming to the own name does nothing", two, [note](ServiceFixture& f) { f.model->notes().renameNote(note(f, "a.md"), " a.md "); },
         std::nullopt, {{"a.md", "a\n"}}},
        {"renaming onto an existing note is refused", two, [note](ServiceFixture& f) { f.model->notes().renameNote(note(f, "a.md"), "b"); },
         "Renamed failed: a note with that name already exists", {{"a.md", "a\n"}, {"b.md", "b\n"}}},
        {"renaming to a hidden name is refused", two, [note](ServiceFixture& f) { f.model->notes().renameNote(note(f, "a.md"), ".a"); },
         "Renamed failed: invalid name", {{"a.md", "a\n"}, {".a.md", kAbsent}}},
        {"the links to a renamed note follow it",
         {{"t.md", "t\n"}, {"x.md", "[[t]] and [[t|T]]\n"}, {"y.md", "see [[t]]\n"}},
         [note](ServiceFixture& f) { f.model->notes().renameNote(note(f, "t.md"), "u"); },
         "Renamed" + kArrow + "u.md" + kDot + "3 link(s) updated",
         {{"u.md", "t\n"}, {"x.md", "[[u]] and [[u|T]]\n"}, {"y.md", "see [[u]]\n"}}},
        {"the focused note is being edited", two,
         [note](ServiceFixture& f) {
             f.model->editing().onEditorFocus(note(f, "a.md"));
             f.model->notes().renameNote(note(f, "a.md"), "z");
         },
         "Renamed failed: the file is being edited", {{"a.md", "a\n"}, {"z.md", kAbsent}}},

        // Moving.
        {"a move into the own folder does nothing", {{"sub/x.md", "x\n"}},
         [note](ServiceFixture& f) { f.model->notes().moveNote(note(f, "sub/x.md"), "/sub/"); }, std::nullopt, {{"sub/x.md", "x\n"}}},
        {"another extension becomes .md in place", {{"sub/y.markdown", "y\n"}},
         [note](ServiceFixture& f) { f.model->notes().moveNote(note(f, "sub/y.markdown"), "sub"); }, "Moved" + kArrow + "sub/y.md",
         {{"sub/y.md", "y\n"}, {"sub/y.markdown", kAbsent}}},
        {"a move without links reports no count", two, [note](ServiceFixture& f) { f.model->notes().moveNote(note(f, "a.md"), "dest"); },
         "Moved" + kArrow + "dest/a.md", {{"dest/a.md", "a\n"}, {"a.md", kAbsent}}, "dest/a.md"},

        // Duplicating.
        {"duplicating twice numbers the second copy", {{"Plan.md", "plan\n"}},
         [note](ServiceFixture& f) {
             f.model->notes().duplicateNote(note(f, "Plan.md"));
             ASSERT_TRUE(f.settle());
             f.model->notes().duplicateNote(note(f, "Plan.md"));
         },
         "Duplicated" + kArrow + "Plan copy 2.md", {{"Plan copy.md", "plan\n"}, {"Plan copy 2.md", "plan\n"}}, "Plan copy 2.md"},

        // Deleting.
        {"a deleted note lies in the trash", {{"Plan.md", "plan\n"}, {"sub/Plan.md", "deep\n"}},
         [note](ServiceFixture& f) { f.model->notes().deleteNote(note(f, "sub/Plan.md")); }, "Moved Plan to trash",
         {{"sub/Plan.md", kAbsent}, {".trash/sub/Plan.md", "deep\n"}, {"Plan.md", "plan\n"}}},
        {"an older copy in the trash stays", {{"Plan.md", "plan\n"}, {".trash/Plan.md", "older\n"}},
         [note](ServiceFixture& f) { f.model->notes().deleteNote(note(f, "Plan.md")); }, "Moved Plan to trash",
         {{"Plan.md", kAbsent}, {".trash/Plan.md", "older\n"}, {".trash/Plan 2.md", "plan\n"}}},

        // The selected note's unsaved text is saved first.
        {"unsaved text goes with a rename", two,
         [note](ServiceFixture& f) {
             f.model->editing().onEditorChange(note(f, "a.md"), "typed\n");
             f.model->notes().renameNote(note(f, "a.md"), "z");
         },
         "Renamed" + kArrow + "z.md", {{"z.md", "typed\n"}, {"a.md", kAbsent}}},
        {"unsaved text goes into the copy", two,
         [note](ServiceFixture& f) {
             f.model->editing().onEditorChange(note(f, "a.md"), "typed\n");
             f.model->notes().duplicateNote(note(f, "a.md"));
         },
         "Duplicated" + kArrow + "a copy.md", {{"a.md", "typed\n"}, {"a copy.md", "typed\n"}}},
        {"unsaved text goes into the trash", two,
         [note](ServiceFixture& f) {
             f.model->editing().onEditorChange(note(f, "a.md"), "typed\n");
             f.model->notes().deleteNote(note(f, "a.md"));
         },
         "Moved a to trash", {{".trash/a.md", "typed\n"}}},
    };
    for (const Row& row : rows) run(row);
}

// Its own test, so that where no note can be held only this case is skipped.
TEST(NoteOperations, ALinkingNoteThatCannotBeWrittenIsNamedNotCounted) {
    run({"a linking note that cannot be written is named, not counted",
         {{"t.md", "t\n"}, {"x.md", "[[t]]\n"}, {kStuck, "see [[t]]\n"}},
         [](ServiceFixture& f) { f.model->notes().renameNote(f.note("t.md"), "u"); },
         "Renamed" + kArrow + "u.md" + kDot + "1 link(s) updated" + kDot + "links not updated in " + kStuck,
         {{"u.md", "t\n"}, {"x.md", "[[u]]\n"}, {kStuck, "see [[t]]\n"}},
         std::nullopt,
         kStuck});
}

TEST(NoteOperations, AFailedSaveStopsTheOperation) {
    ServiceFixture f;
    f.createWithPort(0);
    TempDir vault;
    vault.write("a.md", "a\n");
    vault.write("b.md", "b\n");
    ASSERT_TRUE(f.openAndSettle(vault.path()));
    const Note a = f.note("a.md");
    struct Case {
        std::string what;
        std::function<void()> operation;
    };
    const std::vector<Case> cases = {
        {"rename", [&] { f.model->notes().renameNote(a, "z"); }},
        {"move", [&] { f.model->notes().moveNote(a, "dest"); }},
        {"duplicate", [&] { f.model->notes().duplicateNote(a); }},
        {"delete", [&] { f.model->notes().deleteNote(a); }},
    };
    f.model->editing().onEditorChange(a, "typed\n");
    // The note's place is taken by a folder: the save cannot write there.
    fs::remove(vault / "a.md");
    fs::create_directory(vault / "a.md");
    for (const Case& c : cases) {
        c.operation();
        EXPECT_EQ(f.model->status().rfind("Save failed: ", 0), 0u) << c.what << ": " << f.model->status();
        EXPECT_FALSE(f.model->isServiceBusy()) << c.what << ": the operation went on";
        EXPECT_TRUE(f.model->editing().isDirty()) << c.what;
    }
    ASSERT_TRUE(f.settle());
    for (const char* path : {"z.md", "dest/a.md", "a copy.md", ".trash/a.md"}) EXPECT_FALSE(fs::exists(vault / path)) << path;
}

// While the banner asks about an outside change of the open note, nothing writes that note: each
// operation that would save the editor's text over the outside change waits for the answer (the
// editor shows, with the banner, also from the reader), and after "Reload" it goes on with the
// file's text.
TEST(NoteOperations, NothingWritesTheOpenNoteWhileTheBannerWaits) {
    const std::string mine = "mine mentions Other\n";
    const std::string theirs = "theirs mentions Other\n";
    struct Case {
        std::string what;
        std::function<void(AppModel&, const Note&)> operation;
        std::map<std::string, std::string> afterReload;  // once "Reload" answered
    };
    const std::vector<Case> cases = {
        {"rename", [](AppModel& m, const Note& a) { m.notes().renameNote(a, "z"); }, {{"z.md", theirs}, {"a.md", kAbsent}}},
        {"move", [](AppModel& m, const Note& a) { m.notes().moveNote(a, "dest"); }, {{"dest/a.md", theirs}, {"a.md", kAbsent}}},
        {"duplicate", [](AppModel& m, const Note& a) { m.notes().duplicateNote(a); }, {{"a copy.md", theirs}, {"a.md", theirs}}},
        {"delete", [](AppModel& m, const Note& a) { m.notes().deleteNote(a); }, {{".trash/a.md", theirs}, {"a.md", kAbsent}}},
        {"link a mention", [](AppModel& m, const Note&) { m.linkMention(Mention{"Other.md", "Other", 1}); },
         {{"a.md", "theirs mentions [[Other]]\n"}}},
        {"the publish switch", [](AppModel& m, const Note&) { m.publishing().togglePublished(); },
         {{"a.md", "---\npublished: true\n---\n" + theirs}}},
        {"the enhance switch", [](AppModel& m, const Note&) { m.publishing().setEnhanceMode(EnhanceMode::ai); },
         {{"a.md", "---\nenhance: ai\n---\n" + theirs}}},
        {"a jump to a heading", [](AppModel& m, const Note&) { m.editing().jumpToHeading("mine"); }, {{"a.md", theirs}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServiceFixture f;
        f.createWithPort(0);
        TempDir vault;
        vault.write("a.md", "a mentions Other\n");
        vault.write("Other.md", "# Other\n");
        ASSERT_TRUE(f.openAndSettle(vault / "a.md"));
        const Note a = f.note("a.md");
        f.model->editing().onEditorChange(a, mine);
        vault.write("a.md", theirs);
        ASSERT_TRUE(f.until([&] { return f.model->editing().fileChangedOnDisk() && !f.model->isLoading(); }));
        f.model->editing().setReadingPreview(true);

        c.operation(*f.model, a);
        ASSERT_TRUE(f.settle());
        EXPECT_EQ(fileText(vault / "a.md"), theirs);
        for (const auto& [path, text] : everyFile(vault.path())) EXPECT_EQ(text.find("mine"), std::string::npos) << path;
        EXPECT_TRUE(f.model->editing().switchWaiting());
        EXPECT_TRUE(f.model->editing().fileChangedOnDisk());
        EXPECT_FALSE(f.model->editing().isReadingPreview()) << "the banner shows over the editor";
        EXPECT_EQ(f.model->editing().liveContent(), mine);

        f.model->editing().reloadEditorFromDisk();
        ASSERT_TRUE(f.settle());
        EXPECT_FALSE(f.model->editing().switchWaiting());
        for (const auto& [path, text] : c.afterReload) EXPECT_EQ(fileText(vault / path), text) << path;
    }
}

// "Keep Mine" answers the banner for the waiting operation too: it goes on with the editor's text.
TEST(NoteOperations, KeepMineLetsAWaitingOperationGoOnWithTheEditorsText) {
    ServiceFixture f;
    f.createWithPort(0);
    TempDir vault;
    vault.write("a.md", "a\n");
    ASSERT_TRUE(f.openAndSettle(vault.path()));
    const Note a = f.note("a.md");
    f.model->editing().onEditorChange(a, "mine\n");
    vault.write("a.md", "theirs\n");
    ASSERT_TRUE(f.until([&] { return f.model->editing().fileChangedOnDisk() && !f.model->isLoading(); }));
    f.model->notes().renameNote(a, "z");
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(fileText(vault / "a.md"), "theirs\n");
    f.model->editing().keepMine();
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(fileText(vault / "z.md"), "mine\n");
    EXPECT_EQ(f.model->selectedNote()->relativePath, "z.md");
}

// The open note's rename or move: from the moment the move returns, the editor edits the note at
// its new path, so text typed meanwhile neither recreates the old file nor is dropped.
TEST(NoteOperations, TheOpenNoteFollowsItsMoveAtOnce) {
    ServiceFixture f;
    f.createWithPort(0);
    TempDir vault;
    vault.write("a.md", "a\n");
    vault.write("b.md", "b\n");
    ASSERT_TRUE(f.openAndSettle(vault / "a.md"));
    const Note a = f.note("a.md");
    f.model->notes().renameNote(a, "z");
    f.model->editing().onEditorChange(a, "typed while the move runs\n");
    // The selection follows as soon as the move has come back, before the reload it asks for.
    ASSERT_TRUE(f.until([&] { return f.model->selectedNote() && f.model->selectedNote()->relativePath == "z.md"; }));
    EXPECT_TRUE(f.model->isLoading());
    EXPECT_FALSE(reported(f, "Renamed" + kArrow + "z.md")) << "the move is reported once the reload is done";
    const Note z = *f.model->selectedNote();
    EXPECT_EQ(z.url, vault / "z.md");
    EXPECT_EQ(f.model->editing().editorContent(), "typed while the move runs\n") << "the fresh page starts from the unsaved text";
    EXPECT_TRUE(f.model->editing().isDirty());
    EXPECT_EQ(f.model->navigation().recentPaths().front(), "z.md");

    f.model->editing().onEditorChange(a, "late word from the old page\n");  // ignored
    f.model->editing().onEditorChange(z, "typed after the move\n");
    ASSERT_TRUE(f.model->editing().save(f.model->editing().liveContent()));
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(fileText(vault / "z.md"), "typed after the move\n");
    EXPECT_EQ(fileText(vault / "a.md"), kAbsent);
    EXPECT_EQ(f.model->selectedNote(), z);
    EXPECT_FALSE(f.model->editing().isDirty());
    EXPECT_FALSE(f.model->editing().fileChangedOnDisk());
}

// A rename of another note rewrites the links in the open note's file: unsaved text there gets the
// same rewrite, without a banner, and nothing typed is lost.
TEST(NoteOperations, ARenameRewritesTheLinksInTheOpenNotesUnsavedTextToo) {
    ServiceFixture f;
    f.createWithPort(0);
    TempDir vault;
    vault.write("t.md", "t\n");
    vault.write("x.md", "[[t]] saved\n");
    ASSERT_TRUE(f.openAndSettle(vault / "x.md"));
    const Note x = f.note("x.md");
    const auto token = f.model->editing().editorReloadToken();
    f.model->editing().onEditorChange(x, "[[t]] saved\nand typed [[t|T]]\n");
    f.model->notes().renameNote(f.note("t.md"), "u");
    // The rename selects the renamed note: the open note's text, with the new link, is saved first.
    ASSERT_TRUE(f.settle());
    EXPECT_FALSE(f.model->editing().switchWaiting()) << "no banner stops the switch";
    EXPECT_FALSE(f.model->editing().fileChangedOnDisk());
    EXPECT_EQ(f.model->selectedNote()->relativePath, "u.md");
    EXPECT_EQ(fileText(vault / "x.md"), "[[u]] saved\nand typed [[u|T]]\n");
    EXPECT_GT(f.model->editing().editorReloadToken(), token);
}

// The same for an agent's move through the local API while the user edits the linking note.
TEST(NoteOperations, AnAgentsMoveRewritesTheLinksInTheEditorsUnsavedText) {
    ServiceFixture f;
    f.createWithPort(0);
    TempDir vault;
    vault.write("t.md", "t\n");
    vault.write("x.md", "[[t]] saved\n");
    ASSERT_TRUE(f.openAndSettle(vault / "x.md"));
    const Note x = f.note("x.md");
    f.model->editing().onEditorFocus(x);
    f.model->editing().onEditorChange(x, "[[t]] saved\nand typed\n");
    auto client = f.client();
    const nlohmann::json body = {{"from", "t.md"}, {"to", "archive/u.md"}};
    auto res = client.Post("/api/v1/move", f.bearer(), body.dump(), "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(fileText(vault / "x.md"), "[[u]] saved\n");
    ASSERT_TRUE(f.until([&] { return f.model->editing().liveContent() == "[[u]] saved\nand typed\n" && !f.model->isLoading(); }))
        << f.model->editing().liveContent();
    EXPECT_FALSE(f.model->editing().fileChangedOnDisk());
    EXPECT_TRUE(f.model->editing().isDirty());
    EXPECT_EQ(f.model->editing().editorContent(), f.model->editing().liveContent());
    EXPECT_TRUE(f.model->editing().editorReloadInPlace()) << "the page keeps the caret of the user typing";
    EXPECT_EQ(f.model->editing().lockedPath(), "x.md") << "the same page, still editing";
    // Saved through the window's Save, the text keeps the new link and the typing.
    ASSERT_TRUE(f.model->editing().save(f.model->editing().liveContent()));
    EXPECT_EQ(fileText(vault / "x.md"), "[[u]] saved\nand typed\n");
}

TEST(NoteOperations, TheStoresObserversHearItsChangesWhenTheModelsOperationEnds) {
    ServiceFixture f;
    f.createWithPort(0);
    TempDir vault;
    vault.write("a.md", "a\n");
    ASSERT_TRUE(f.openAndSettle(vault.path()));
    // A view that hears of the new note asks to rename it, while the model is still telling its
    // observers of the operation that made it.
    Subscription asker = f.model->observe([&](Field field) {
        if (field != Field::status || f.model->status() != "Created Ideas.md") return;
        if (const Note* note = f.model->session().vault()->note("Ideas.md"))
            f.model->notes().setNoteNameRequest(NoteNameRequest::rename(*note));
    });
    bool statusHeard = false;
    Subscription listener = f.model->observe([&](Field field) {
        if (field == Field::status && f.model->status() == "Created Ideas.md") statusHeard = true;
    });
    std::vector<bool> statusHeardWithRequest;
    Subscription sheet = f.model->notes().observe([&](NoteOperations::Change change) {
        if (change == NoteOperations::Change::noteNameRequest) statusHeardWithRequest.push_back(statusHeard);
    });

    f.model->notes().newNote("Ideas", "");
    ASSERT_TRUE(f.settle());
    ASSERT_TRUE(f.model->notes().noteNameRequest());
    EXPECT_EQ(f.model->notes().noteNameRequest()->id(), "rename:Ideas.md");
    // The request made inside the model's operation is heard once that operation's changes have
    // reached every observer of the model.
    EXPECT_EQ(statusHeardWithRequest, std::vector<bool>{true}) << "the request was heard before the operation ended";
}

TEST(NoteOperations, NothingHappensBeforeAVaultIsOpen) {
    ServiceFixture f;
    f.createWithPort(0);
    f.model->notes().newNote("Ideas", "");
    f.model->notes().createUnresolved("Ideas", false);
    EXPECT_FALSE(f.model->isServiceBusy());
    EXPECT_TRUE(f.statuses.empty());
    EXPECT_EQ(f.model->notes().currentFolder(), "");
    EXPECT_EQ(f.model->notes().folderPaths(), std::vector<std::string>{""});
}

TEST(NoteOperations, AnOperationRightAfterAnOpeningUsesThatVault) {
    ServiceFixture f;
    f.createWithPort(0);
    TempDir first;
    TempDir second;
    first.write("a.md", "a\n");
    second.write("b.md", "b\n");
    ASSERT_TRUE(f.openAndSettle(first.path()));
    // The moment the second vault is shown, its service may still be on its way: the operation
    // waits for it rather than going to the first vault or being dropped.
    f.model->open(second.path());
    ASSERT_TRUE(f.until([&] { return f.model->vaultName() == second.path().filename().string(); }));
    f.model->notes().newNote("Early", "");
    ASSERT_TRUE(f.settle());
    EXPECT_TRUE(reported(f, "Created Early.md")) << ::testing::PrintToString(f.statuses);
    EXPECT_EQ(fileText(second / "Early.md"), "# Early\n\n");
    EXPECT_EQ(fileText(first / "Early.md"), kAbsent);
}

TEST(NoteOperations, FoldersOfTheVault) {
    ServiceFixture f;
    f.createWithPort(0);
    TempDir vault;
    vault.write("x.md", "x\n");
    vault.write("a/b/c.md", "c\n");
    vault.write("n10/z.md", "z\n");
    vault.write("n9/z.md", "z\n");
    std::filesystem::create_directories(vault / "Empty");
    std::filesystem::create_directories(vault / ".hidden/inner");
    ASSERT_TRUE(f.openAndSettle(vault.path()));
    // Folders on disk count whether or not they hold a note; hidden ones do not.
    EXPECT_EQ(f.model->notes().folderPaths(), (std::vector<std::string>{"", "a", "a/b", "Empty", "n9", "n10"}));
    f.model->editing().select(f.note("x.md"));
    EXPECT_EQ(f.model->notes().currentFolder(), "");
    f.model->editing().select(f.note("a/b/c.md"));
    EXPECT_EQ(f.model->notes().currentFolder(), "a/b");
}

// The window's own notes made, duplicated, renamed and deleted are its user's changes, not an
// agent's: none is listed among the agents' edits (to be reviewed or reverted as theirs).
TEST(NoteOperations, TheWindowsOwnChangesAreNoAgentEdits) {
    ServiceFixture f;
    f.createWithPort(0);
    TempDir vault;
    vault.write("Plan.md", "plan\n");
    ASSERT_TRUE(f.openAndSettle(vault.path()));
    f.model->notes().duplicateNote(f.note("Plan.md"));
    ASSERT_TRUE(f.settle());
    f.model->notes().duplicateNote(f.note("Plan.md"));
    ASSERT_TRUE(f.settle());
    f.model->notes().renameNote(f.note("Plan copy.md"), "Other");
    ASSERT_TRUE(f.settle());
    f.model->notes().newNote("Fresh", "");
    ASSERT_TRUE(f.settle());
    f.model->notes().deleteNote(f.note("Fresh.md"));
    ASSERT_TRUE(f.settle());
    ASSERT_TRUE(std::filesystem::exists(vault / ".trash" / "Fresh.md"));
    f.model->refreshAgentEdits();
    ASSERT_TRUE(f.settle());
    std::vector<std::string> journaled;
    for (const AgentEdit& e : f.model->server().agentEdits()) journaled.push_back(e.path + " " + e.agentLabel);
    EXPECT_TRUE(journaled.empty()) << ::testing::PrintToString(journaled);
}

TEST(NoteOperations, TheNameSheetRequest) {
    ServiceFixture f;
    f.createWithPort(0);
    const Note note{"/v/a/b.md", "a/b.md"};
    EXPECT_EQ(NoteNameRequest::create("").id(), "create:");
    EXPECT_EQ(NoteNameRequest::create("Projects").id(), "create:Projects");
    EXPECT_EQ(NoteNameRequest::rename(note).id(), "rename:a/b.md");
    std::vector<NoteOperations::Change> heard;
    Subscription subscription = f.model->notes().observe([&](NoteOperations::Change change) { heard.push_back(change); });
    f.model->notes().setNoteNameRequest(NoteNameRequest::rename(note));
    ASSERT_TRUE(f.model->notes().noteNameRequest());
    EXPECT_EQ(f.model->notes().noteNameRequest()->note()->relativePath, "a/b.md");
    f.model->notes().setNoteNameRequest(std::nullopt);
    EXPECT_FALSE(f.model->notes().noteNameRequest());
    f.model->notes().setNoteNameRequest(std::nullopt);
    EXPECT_EQ(heard, std::vector<NoteOperations::Change>(2, NoteOperations::Change::noteNameRequest)) << "each change once";
}

// An operation's message stays in the status until it has had its time: the reload that its own
// write brings (the watcher's, here the model's own) shows the note count only once the message
// is dismissed, and dismissing an earlier message leaves a later one. The same text twice is two
// messages.
TEST(NoteOperations, AMessageOutlastsTheReloadOfItsOwnWriteUntilItIsDismissed) {
    ServiceFixture f;
    f.createWithPort(0);
    TempDir vault;
    vault.write("a.md", "a\n");
    ASSERT_TRUE(f.openAndSettle(vault.path()));
    EXPECT_EQ(f.model->status(), "1 notes");
    EXPECT_EQ(f.model->messageNumber(), 0u);

    f.model->notes().newNote("Ideas", "");
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(f.model->status(), "Created Ideas.md");
    const std::uint64_t created = f.model->messageNumber();
    EXPECT_NE(created, 0u);
    f.model->reload();
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(f.model->status(), "Created Ideas.md") << "the note count does not overwrite the message";

    f.model->notes().duplicateNote(f.note("a.md"));
    ASSERT_TRUE(f.settle());
    const std::uint64_t duplicated = f.model->messageNumber();
    EXPECT_NE(duplicated, created);
    f.model->dismissMessage(created);
    EXPECT_EQ(f.model->messageNumber(), duplicated) << "an earlier message's time does not end a later one";
    f.statuses.clear();
    f.model->dismissMessage(duplicated);
    EXPECT_EQ(f.model->status(), "3 notes");
    EXPECT_EQ(f.model->messageNumber(), 0u);
    EXPECT_EQ(f.statuses, std::vector<std::string>{"3 notes"});

    // A message that repeats the text of the last is news all the same.
    f.model->reportMissingLink("gone.md");
    const std::uint64_t first = f.model->messageNumber();
    f.statuses.clear();
    f.model->reportMissingLink("gone.md");
    EXPECT_NE(f.model->messageNumber(), first);
    EXPECT_EQ(f.statuses.size(), 1u);
}

// A note made is reported once it is selected, with its path, so the window can give its editor
// the keyboard, and opens in the editor; a refused name, a rename and a duplicate report no
// creation.
TEST(NoteOperations, ACreationIsReportedWithItsPathOnceSelected) {
    ServiceFixture f;
    f.createWithPort(0);
    TempDir vault;
    vault.write("a.md", "a\n");
    ASSERT_TRUE(f.openAndSettle(vault.path()));
    std::vector<std::string> heard;  // the path reported, and the note selected then
    Subscription subscription = f.model->notes().observe([&](NoteOperations::Change change) {
        if (change != NoteOperations::Change::noteCreated) return;
        const auto& selected = f.model->selectedNote();
        heard.push_back(f.model->notes().createdPath() + " | " + (selected ? selected->relativePath : "none"));
    });
    // Made while reading, a note opens in the editor.
    f.model->editing().setReadingPreview(true);
    f.model->notes().newNote("Ideas", "Projects");
    ASSERT_TRUE(f.settle());
    EXPECT_FALSE(f.model->editing().isReadingPreview());
    f.model->notes().newNote("Ideas", "Projects");
    ASSERT_TRUE(f.settle());
    f.model->editing().setReadingPreview(true);
    f.model->notes().newNote(".hidden", "");
    f.model->notes().renameNote(f.note("a.md"), "b");
    ASSERT_TRUE(f.settle());
    f.model->notes().duplicateNote(f.note("b.md"));
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(heard, (std::vector<std::string>{"Projects/Ideas.md | Projects/Ideas.md", "Projects/Ideas 2.md | Projects/Ideas 2.md"}));
    EXPECT_TRUE(f.model->editing().isReadingPreview()) << "a rename, a duplicate or a refused name leave the mode";
}

// An unresolved link made into a note, with and without a language model. The model's address
// and key come from the environment, so the fake on 127.0.0.1 answers.
TEST(NoteOperations, CreatingAnUnresolvedNote) {
    FakeModelServer fake;
    struct Case {
        std::string what;
        bool configured;  // a key for the provider
        std::optional<FakeModelServer::Reply> reply;
        bool draft;
        std::string status;
        std::string text;
    };
    const nlohmann::json drafted = {{"summary", "A plan for the garden."}, {"tags", {"garden"}}};
    const std::vector<Case> cases = {
        {"no draft asked", true, std::nullopt, false, "Created Projects/Garden.md", "# Garden\n\n"},
        {"no provider configured", false, std::nullopt, true, "Created Projects/Garden.md", "# Garden\n\n"},
        {"the provider fails", true, FakeModelServer::anthropicFailure(), true, "Created Projects/Garden.md",
         StubDrafter::noteContent("Garden", std::nullopt)},
        {"the provider drafts", true, FakeModelServer::anthropicAnswer(drafted), true, "Created Projects/Garden.md (AI draft)",
         StubDrafter::noteContent("Garden", StubDraft{"A plan for the garden.", {"garden"}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.reply) fake.script({*c.reply});
        std::map<std::string, std::optional<std::string>> environment = {
            {"WELMORA_LLM_PROVIDER", "anthropic"},
            {"WELMORA_ANTHROPIC_BASE_URL", fake.url()},
            {"WELMORA_ENHANCE_MODEL", std::nullopt},
        };
        for (std::string_view variable : keyEnvironmentVariables(LLMProviderKind::anthropic)) environment[std::string(variable)] = std::nullopt;
        if (c.configured) environment[std::string(primaryEnvVar(LLMProviderKind::anthropic))] = "test-key";
        const std::size_t asked = fake.requests().size();

        ServiceFixture f;
        f.setEnvironment(environment);
        f.createWithPort(0);
        TempDir vault;
        vault.write("Projects/Home.md", "The [[Garden]] needs work.\n");
        ASSERT_TRUE(f.openAndSettle(vault.path()));
        f.model->notes().createUnresolved("Garden", c.draft);
        ASSERT_TRUE(f.settle());
        EXPECT_TRUE(reported(f, c.status)) << ::testing::PrintToString(f.statuses);
        // The note goes beside the note that links to it.
        EXPECT_EQ(fileText(vault / "Projects/Garden.md"), c.text);
        EXPECT_EQ(fake.requests().size() - asked, c.reply ? 1u : 0u);
        if (c.reply) {
            EXPECT_NE(fake.last().body.find("needs work"), std::string::npos) << "the linking note is the context";
        }
    }
}

}  // namespace
}  // namespace welmora::testing

namespace welmora::testing {
namespace {

// A pinned note keeps its pin, and its recent entry its place, when it is renamed or moved, by
// the window or by an agent through the local API.
TEST(NoteOperations, PinsAndRecentEntriesFollowAMovedNote) {
    ServiceFixture f;
    f.createWithPort(0);
    TempDir vault;
    vault.write("a.md", "a\n");
    vault.write("b.md", "b\n");
    vault.write("c.md", "c\n");
    ASSERT_TRUE(f.openAndSettle(vault / "a.md"));
    NavigationStore& lists = f.model->navigation();
    f.model->editing().select(f.note("b.md"));
    f.model->editing().select(f.note("c.md"));
    lists.togglePin(f.note("b.md"));
    lists.togglePin(f.note("a.md"));
    ASSERT_EQ(lists.recentPaths(), (std::vector<std::string>{"c.md", "b.md", "a.md"}));

    // The window renames the pinned note b (not the open one).
    f.model->notes().renameNote(f.note("b.md"), "bee");
    ASSERT_TRUE(f.until([&] { return reported(f, "Renamed" + kArrow + "bee.md"); }));
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(lists.pinnedPaths(), (std::vector<std::string>{"bee.md", "a.md"}));
    EXPECT_EQ(lists.recentPaths(), (std::vector<std::string>{"bee.md", "c.md", "a.md"})) << "the renamed note opens";

    // An agent moves the pinned note a into a folder.
    auto client = f.client();
    const nlohmann::json body = {{"from", "a.md"}, {"to", "archive/a.md"}};
    auto res = client.Post("/api/v1/move", f.bearer(), body.dump(), "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    // The pins follow the move at the first reload after it, which may have looked at the folder
    // before the rename: the note it names is listed by the reload the rename itself brings.
    ASSERT_TRUE(f.until([&] {
        return lists.pinnedPaths().back() == "archive/a.md" && !f.model->isLoading() && lists.pinnedNotes().size() == 2;
    })) << ::testing::PrintToString(lists.pinnedPaths());
    EXPECT_EQ(lists.pinnedPaths(), (std::vector<std::string>{"bee.md", "archive/a.md"}));
    EXPECT_EQ(lists.recentPaths(), (std::vector<std::string>{"bee.md", "c.md", "archive/a.md"}));
    std::vector<std::string> pinned;
    for (const Note& note : lists.pinnedNotes()) pinned.push_back(note.relativePath);
    EXPECT_EQ(pinned, (std::vector<std::string>{"bee.md", "archive/a.md"}));

    // Stored so: the next start lists them the same.
    ASSERT_TRUE(f.settle());
    f.createWithPort(0);
    ASSERT_TRUE(f.openAndSettle(vault.path()));
    EXPECT_EQ(f.model->navigation().pinnedPaths(), (std::vector<std::string>{"bee.md", "archive/a.md"}));
}

// A note that is not UTF-8 is moved, renamed and deleted by the window with its bytes as they are.
TEST(NoteOperations, MovesAndDeletesKeepTheBytesOfANoteThatIsNotUTF8) {
    ServiceFixture f;
    f.createWithPort(0);
    TempDir vault;
    const std::string latin1 = "Caf\xe9\n";
    vault.write("a.md", "a\n");
    vault.write("bad.md", latin1);
    ASSERT_TRUE(f.openAndSettle(vault / "bad.md"));
    ASSERT_TRUE(f.model->editing().readOnlyNotice());
    f.model->editing().onEditorChange(f.note("bad.md"), "hello\n");  // refused
    f.model->notes().renameNote(f.note("bad.md"), "worse");
    ASSERT_TRUE(f.until([&] { return reported(f, "Renamed" + kArrow + "worse.md"); }));
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(fileText(vault / "worse.md"), latin1);
    EXPECT_EQ(f.model->selectedNote()->relativePath, "worse.md");
    EXPECT_TRUE(f.model->editing().readOnlyNotice());
    f.model->notes().moveNote(f.note("worse.md"), "old");
    ASSERT_TRUE(f.until([&] { return reported(f, "Moved" + kArrow + "old/worse.md"); }));
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(fileText(vault / "old/worse.md"), latin1);
    f.model->notes().deleteNote(f.note("old/worse.md"));
    ASSERT_TRUE(f.until([&] { return reported(f, "Moved worse to trash"); }));
    EXPECT_EQ(fileText(vault / "old/worse.md"), kAbsent);
    EXPECT_EQ(fileText(vault / ".trash/old/worse.md"), latin1);
}

// A move the window began and never ended (the program killed between its rename and its link
// rewrites) is finished when the vault is next opened: the notes that linked to it lead to its
// new name, the status says so, and the window's lists and backlinks show the vault as it is.
TEST(NoteOperations, AMoveLeftBetweenItsRenameAndItsRewritesIsFinishedWhenTheVaultOpens) {
    ServiceFixture f;
    f.createWithPort(0);
    const fs::path vault = f.vaultDir.path();
    f.vaultDir.write("sub/u.md", "# Plan\n");
    f.vaultDir.write("x.md", "see [[t]] and [[t|the plan]]\n");
    // What the killed move left: its note at the new path and its record.
    ASSERT_TRUE(PendingMove::record(vault, {"t.md", "sub/u.md", {"t"}, "u", {"x.md"}}));
    ASSERT_TRUE(f.openAndSettle(vault));
    const std::string said = "Finished the interrupted move of t.md to sub/u.md: 2 links updated";
    ASSERT_TRUE(f.until([&] { return reported(f, said); })) << f.model->status();
    EXPECT_EQ(fileText(vault / "x.md"), "see [[u]] and [[u|the plan]]\n");
    EXPECT_EQ(fileText(PendingMove::folderIn(vault)), kAbsent);
    f.model->editing().selectByPath("sub/u.md");
    ASSERT_TRUE(f.until([&] { return f.model->editing().backlinks().size() == 2; }));
    EXPECT_EQ(f.model->editing().backlinks().front().source.relativePath, "x.md");
}

// A record of an interrupted move that cannot be read is kept aside when the vault opens, and the
// status says which record it was and where it is kept (the build before deleted it unsaid).
TEST(NoteOperations, AMoveRecordThatCannotBeReadIsKeptAsideAndSaidInTheStatus) {
    ServiceFixture f;
    f.createWithPort(0);
    const fs::path vault = f.vaultDir.path();
    f.vaultDir.write("x.md", "see [[t]]\n");
    f.vaultDir.write(".welmora-moves/7A8B.json", "{\"from\": \"t.md\", ");
    ASSERT_TRUE(f.openAndSettle(vault));
    const std::string said = "The record of an interrupted move, .welmora-moves/7A8B.json, could not be read, so the links it was to "
                             "update were left as they are; it is kept as .welmora-moves/7A8B.json.unreadable";
    ASSERT_TRUE(f.until([&] { return reported(f, said); })) << f.model->status();
    EXPECT_EQ(fileText(vault / ".welmora-moves/7A8B.json.unreadable"), "{\"from\": \"t.md\", ");
    EXPECT_EQ(fileText(vault / ".welmora-moves/7A8B.json"), kAbsent);
    EXPECT_EQ(fileText(vault / "x.md"), "see [[t]]\n");
}

}  // namespace
}  // namespace welmora::testing
