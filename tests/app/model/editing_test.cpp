// The open note: editing, saving, outside changes, switching notes and vaults, the editor lock.
#include "model_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace {

using namespace welmora;
using welmora::testing::ModelFixture;
namespace fs = std::filesystem;

// A vault of two notes with a.md open.
class Editing : public ::testing::Test {
protected:
    void SetUp() override {
        f.vaultDir.write("a.md", "# A\n\n## Part two\n");
        f.vaultDir.write("sub/b.md", "# B\n");
        ASSERT_TRUE(f.openAndWait(f.vaultDir.path()));
        a = *f.model->selectedNote();
        b = f.note("sub/b.md");
    }
    AppModel& m() { return *f.model; }
    // Writes the note as another program would, and waits until the model has seen it.
    void writeOutside(const std::string& rel, const std::string& text) {
        f.vaultDir.write(rel, text);
        ASSERT_TRUE(f.until([&] { return m().fileChangedOnDisk() && !m().isLoading(); }));
    }

    ModelFixture f;
    Note a, b;
};

TEST_F(Editing, DirtyUntilTypedBackOrSaved) {
    std::string saved = m().editorContent();
    m().onEditorChange(a, saved + "more");
    EXPECT_TRUE(m().isDirty());
    EXPECT_EQ(m().liveContent(), saved + "more");
    EXPECT_EQ(m().editorContent(), saved) << "the editor's own text is not handed back to it";
    m().onEditorChange(a, saved);
    EXPECT_FALSE(m().isDirty());

    m().onEditorChange(a, "# A\n\nsaved words\n");
    ASSERT_TRUE(m().save(m().liveContent()));
    EXPECT_FALSE(m().isDirty());
    EXPECT_EQ(f.vaultDir.read("a.md"), "# A\n\nsaved words\n");
    ASSERT_TRUE(f.nextReload());
    EXPECT_FALSE(m().fileChangedOnDisk()) << "the model's own save is no outside change";
    EXPECT_NE(m().html().find("saved words"), std::string::npos);
}

TEST_F(Editing, OutsideWriteUnderUnsavedTextRaisesTheConflictAndReloadTakesTheFile) {
    m().onEditorChange(a, "# A\n\nmine\n");
    writeOutside("a.md", "# A\n\nfrom elsewhere\n");
    EXPECT_EQ(m().liveContent(), "# A\n\nmine\n") << "unsaved text is never replaced by a reload";
    EXPECT_EQ(m().editorContent(), "# A\n\n## Part two\n");
    EXPECT_TRUE(m().isDirty());
    auto token = m().editorReloadToken();
    m().reloadEditorFromDisk();
    EXPECT_FALSE(m().fileChangedOnDisk());
    EXPECT_EQ(m().editorContent(), "# A\n\nfrom elsewhere\n");
    EXPECT_EQ(m().lastSavedContent(), "# A\n\nfrom elsewhere\n");
    EXPECT_EQ(m().editorReloadToken(), token + 1);
}

// An agent's append or a sync tool's write while the editor holds nothing unsaved: the editor
// shows the new text at once (in place, so the page keeps its caret and scroll), its counts follow,
// and the next save starts from it.
TEST_F(Editing, AnOutsideChangeOfACleanEditorIsTakenAtOnce) {
    const std::string appended = "# A\n\n## Part two\n\nan agent appended this\n";
    const auto token = m().editorReloadToken();
    f.vaultDir.write("a.md", appended);
    ASSERT_TRUE(f.until([&] { return m().editorContent() == appended && !m().isLoading(); })) << m().editorContent();
    EXPECT_FALSE(m().fileChangedOnDisk()) << "no banner without unsaved text";
    EXPECT_FALSE(m().isDirty());
    EXPECT_EQ(m().liveContent(), appended);
    EXPECT_EQ(m().lastSavedContent(), appended);
    EXPECT_EQ(m().stats(), DocStats(appended));
    EXPECT_GT(m().editorReloadToken(), token);
    EXPECT_TRUE(m().editorReloadInPlace());
    m().onEditorChange(a, appended + "and mine\n");
    ASSERT_TRUE(m().save(m().liveContent()));
    EXPECT_EQ(f.vaultDir.read("a.md"), appended + "and mine\n");
}

TEST_F(Editing, SavingDuringTheConflictOverwritesAndClearsIt) {
    m().onEditorChange(a, "mine");
    writeOutside("a.md", "theirs");
    ASSERT_TRUE(m().save(m().liveContent()));
    EXPECT_FALSE(m().fileChangedOnDisk());
    EXPECT_EQ(f.vaultDir.read("a.md"), "mine");
}

TEST_F(Editing, SwitchingWhileDirtySavesFirst) {
    m().onEditorChange(a, "edited a");
    m().select(b);
    EXPECT_EQ(f.vaultDir.read("a.md"), "edited a");
    EXPECT_EQ(m().selectedNote(), b);
    EXPECT_EQ(m().editorContent(), "# B\n");
    EXPECT_FALSE(m().isDirty());
    EXPECT_EQ(m().navigation().recentPaths(), (std::vector<std::string>{"sub/b.md", "a.md"}));
}

TEST_F(Editing, OpeningAnotherVaultWhileDirtySavesFirstAndReleasesTheLock) {
    welmora::testing::TempDir other;
    other.write("x.md", "x");
    m().onEditorFocus(a);
    EXPECT_TRUE(m().server().coordinator()->lockedSince("a.md"));
    m().onEditorChange(a, "edited before leaving");
    ASSERT_TRUE(f.openAndWait(other.path()));
    EXPECT_EQ(f.vaultDir.read("a.md"), "edited before leaving");
    EXPECT_FALSE(m().server().coordinator()->lockedSince("a.md"));
    EXPECT_FALSE(m().lockedPath());
    EXPECT_EQ(m().selectedNote()->relativePath, "x.md");
}

TEST_F(Editing, TextTypedWhileAnotherVaultLoadsIsSavedBeforeTheSwitch) {
    welmora::testing::TempDir other;
    other.write("x.md", "x");
    m().open(other.path());
    // The folder is read in the background; the editor still shows a.md and takes typing.
    m().onEditorChange(a, "typed while loading");
    ASSERT_TRUE(f.idle());
    EXPECT_EQ(f.vaultDir.read("a.md"), "typed while loading");
    EXPECT_EQ(m().vault()->root(), other.path());
}

TEST_F(Editing, AnOutsideChangeWhileAnotherVaultLoadsHoldsTheSwitch) {
    welmora::testing::TempDir other;
    other.write("x.md", "x");
    m().onEditorChange(a, "mine");
    writeOutside("a.md", "theirs");
    m().keepMine();
    m().open(other.path());  // saves "mine" and starts reading the other vault
    EXPECT_EQ(f.vaultDir.read("a.md"), "mine");
    m().onEditorChange(a, "mine, more");
    f.vaultDir.write("a.md", "theirs again");
    ASSERT_TRUE(f.until([&] { return m().switchWaiting() && !m().isLoading(); }));
    EXPECT_EQ(m().vault()->root(), f.vaultDir.path()) << "the shown vault stays until the banner is answered";
    EXPECT_EQ(f.vaultDir.read("a.md"), "theirs again");
    m().reloadEditorFromDisk();
    EXPECT_EQ(m().vault()->root(), other.path());
    EXPECT_EQ(f.vaultDir.read("a.md"), "theirs again");
}

TEST_F(Editing, AFailedSaveKeepsTheNoteAndItsText) {
    // The note's folder becomes a file: nothing can be written there, whoever runs the test.
    m().select(b);
    m().onEditorChange(b, "unsaved b");
    fs::remove_all(f.vaultDir / "sub");
    std::ofstream(f.vaultDir / "sub") << "not a folder";

    struct Attempt {
        const char* name;
        std::function<void()> run;
    };
    const Attempt attempts[] = {
        {"select another note", [&] { m().select(a); }},
        {"select by path", [&] { m().selectByPath("a.md"); }},
        {"open another vault", [&] { m().open(f.vaultDir / "a.md"); }},
        {"open the example vault", [&] { m().openExampleVault(); }},
        {"jump to a heading", [&] { m().jumpToHeading("part-two"); }},
        {"save", [&] { m().save(m().liveContent()); }},
    };
    for (const auto& attempt : attempts) {
        attempt.run();
        f.main.runPending();
        EXPECT_EQ(m().selectedNote(), b) << attempt.name;
        EXPECT_EQ(m().liveContent(), "unsaved b") << attempt.name;
        EXPECT_TRUE(m().isDirty()) << attempt.name;
        EXPECT_FALSE(m().isReadingPreview()) << attempt.name;
        EXPECT_TRUE(m().status().starts_with("Save failed: ")) << attempt.name << ": " << m().status();
        EXPECT_GT(m().status().size(), std::string("Save failed: ").size()) << attempt.name;
    }
    EXPECT_FALSE(fs::exists(f.documents() / "Welmora Example")) << "nothing is created before the note is saved";
    EXPECT_EQ(m().vault()->root(), f.vaultDir.path());
}

TEST_F(Editing, ASwitchDuringTheConflictWaitsForTheAnswer) {
    struct Case {
        const char* name;
        std::function<void(AppModel&)> answer;
        std::string fileAfter;
    };
    const Case cases[] = {
        {"keep mine: saved, then switched", [](AppModel& model) { model.keepMine(); }, "mine"},
        {"reload: the outside text stays, then switched", [](AppModel& model) { model.reloadEditorFromDisk(); },
         "theirs"},
    };
    for (const auto& c : cases) {
        ModelFixture g;
        g.vaultDir.write("a.md", "a");
        g.vaultDir.write("b.md", "b");
        ASSERT_TRUE(g.openAndWait(g.vaultDir.path()));
        Note noteA = *g.model->selectedNote();
        g.model->onEditorChange(noteA, "mine");
        g.vaultDir.write("a.md", "theirs");
        ASSERT_TRUE(g.until([&] { return g.model->fileChangedOnDisk() && !g.model->isLoading(); })) << c.name;
        g.model->selectByPath("b.md");
        EXPECT_TRUE(g.model->switchWaiting()) << c.name;
        EXPECT_EQ(g.model->selectedNote(), noteA) << c.name;
        EXPECT_EQ(g.vaultDir.read("a.md"), "theirs") << c.name << ": the outside change is not overwritten";
        c.answer(*g.model);
        EXPECT_FALSE(g.model->switchWaiting()) << c.name;
        EXPECT_EQ(g.model->selectedNote()->relativePath, "b.md") << c.name;
        EXPECT_EQ(g.vaultDir.read("a.md"), c.fileAfter) << c.name;
    }
}

// In reading mode the banner is not shown: a switch that waits for its answer brings the editor
// back, so the user sees what the switch waits for.
TEST_F(Editing, AWaitingSwitchShowsTheEditorWithItsBanner) {
    m().onEditorChange(a, "mine");
    writeOutside("a.md", "theirs");
    m().setReadingPreview(true);
    m().select(b);
    EXPECT_TRUE(m().switchWaiting());
    EXPECT_FALSE(m().isReadingPreview());
    EXPECT_TRUE(m().fileChangedOnDisk());
    EXPECT_EQ(m().selectedNote(), a);
    m().reloadEditorFromDisk();
    EXPECT_EQ(m().selectedNote(), b);
}

TEST_F(Editing, ASwitchNeverOverwritesAnOutsideChangeNotYetReported) {
    m().onEditorChange(a, "mine");
    f.vaultDir.write("a.md", "theirs");
    m().select(b);  // whether or not the watcher has reported the write yet
    EXPECT_TRUE(m().switchWaiting());
    EXPECT_TRUE(m().fileChangedOnDisk());
    EXPECT_EQ(m().selectedNote(), a);
    EXPECT_EQ(f.vaultDir.read("a.md"), "theirs");
}

TEST_F(Editing, KeepMineHoldsUntilTheNextOutsideChange) {
    m().onEditorChange(a, "mine");
    writeOutside("a.md", "theirs");
    m().keepMine();
    EXPECT_FALSE(m().fileChangedOnDisk());
    EXPECT_TRUE(m().isDirty());
    // A reload for another note's change does not bring the same conflict back.
    f.vaultDir.write("c.md", "c");
    ASSERT_TRUE(f.until([&] { return m().vault()->notes().size() == 3 && !m().isLoading(); }));
    EXPECT_FALSE(m().fileChangedOnDisk());
    // A new outside change does.
    writeOutside("a.md", "theirs again");
    m().keepMine();
    ASSERT_TRUE(m().save(m().liveContent()));
    EXPECT_EQ(f.vaultDir.read("a.md"), "mine");
    EXPECT_FALSE(m().isDirty());
}

TEST_F(Editing, StaleEditorMessagesChangeNothing) {
    m().onEditorFocus(a);
    m().select(b);
    EXPECT_FALSE(m().server().coordinator()->lockedSince("a.md")) << "selecting releases the lock";
    auto before = f.changes.size();
    // Late messages of the page that showed a.md.
    m().onEditorChange(a, "late text for a");
    m().onEditorSave(a, "late text for a");
    m().onEditorFocus(a);
    EXPECT_EQ(f.changes.size(), before);
    EXPECT_EQ(m().liveContent(), "# B\n");
    EXPECT_FALSE(m().isDirty());
    EXPECT_EQ(f.vaultDir.read("a.md"), "# A\n\n## Part two\n");
    EXPECT_FALSE(m().server().coordinator()->lockedSince("a.md"));
    // The current page's messages count.
    m().onEditorFocus(b);
    EXPECT_TRUE(m().server().coordinator()->lockedSince("sub/b.md"));
    m().onEditorBlur(b);
    EXPECT_FALSE(m().server().coordinator()->lockedSince("sub/b.md"));
}

// The editing lock keeps agents from writing the note while the editor edits it; an editor that is
// hidden, replaced by a fresh page or moved to another note edits nothing, so the lock goes.
TEST_F(Editing, TheEditingLockGoesWithTheEditor) {
    struct Case {
        const char* name;
        std::function<void()> run;
        bool locked;  // afterwards
    };
    const Case cases[] = {
        {"switching to the reader", [&] { m().setReadingPreview(true); }, false},
        {"jumping to a heading", [&] { m().jumpToHeading("part-two"); }, false},
        {"a fresh page for a new appearance",
         [&] {
             Appearance bigger = m().appearance();
             bigger.fontSize += 1;
             m().setAppearance(bigger);
         },
         false},
        {"the window closing", [&] { m().releaseEditingLock(); }, false},
        {"the note deleted outside",
         [&] {
             fs::remove(f.vaultDir / "a.md");
             ASSERT_TRUE(f.until([&] { return m().selectedNote() == b && !m().isLoading(); }));
         },
         false},
        {"the same page taking an outside change in place",
         [&] {
             f.vaultDir.write("a.md", "# A\n\nnew\n");
             ASSERT_TRUE(f.until([&] { return m().editorContent() == "# A\n\nnew\n" && !m().isLoading(); }));
         },
         true},
    };
    for (const Case& c : cases) {
        f.vaultDir.write("a.md", "# A\n\n## Part two\n");
        ASSERT_TRUE(f.until([&] { return m().vault()->note("a.md") && !m().isLoading(); })) << c.name;
        m().setReadingPreview(false);
        m().selectByPath("a.md");
        ASSERT_TRUE(f.idle()) << c.name;
        const Note open = *m().selectedNote();
        m().onEditorFocus(open);
        ASSERT_TRUE(m().server().coordinator()->lockedSince("a.md")) << c.name;
        c.run();
        EXPECT_EQ(m().server().coordinator()->lockedSince("a.md").has_value(), c.locked) << c.name;
        EXPECT_EQ(m().lockedPath().has_value(), c.locked) << c.name;
        m().releaseEditingLock();
    }
}

TEST_F(Editing, SelectingTheSelectedNoteDoesNothing) {
    m().onEditorFocus(a);
    auto token = m().editorReloadToken();
    auto recent = m().navigation().recentPaths();
    m().select(a);
    EXPECT_EQ(m().editorReloadToken(), token);
    EXPECT_EQ(m().navigation().recentPaths(), recent);
    EXPECT_TRUE(m().server().coordinator()->lockedSince("a.md"));
}

TEST_F(Editing, JumpToHeadingSavesFirstThenShowsTheReader) {
    m().onEditorChange(a, "# A\n\n## Part two\n\nnew words\n");
    m().jumpToHeading("part-two");
    EXPECT_EQ(f.vaultDir.read("a.md"), "# A\n\n## Part two\n\nnew words\n");
    EXPECT_NE(m().html().find("new words"), std::string::npos);
    EXPECT_TRUE(m().isReadingPreview());
    EXPECT_EQ(m().readerScrollSlug(), "part-two");
    auto token = m().readerScrollToken();
    m().jumpToHeading("part-two");
    EXPECT_EQ(m().readerScrollToken(), token + 1) << "the same heading can be asked for again";
}

TEST_F(Editing, AppearanceChangeKeepsUnsavedText) {
    m().onEditorChange(a, "unsaved");
    auto token = m().editorReloadToken();
    Appearance bigger = m().appearance();
    bigger.fontSize += 2;
    m().setAppearance(bigger);
    EXPECT_EQ(m().editorContent(), "unsaved");
    EXPECT_TRUE(m().isDirty());
    EXPECT_EQ(m().editorReloadToken(), token + 1);
    m().setAppearance(bigger);
    EXPECT_EQ(m().editorReloadToken(), token + 1) << "the same appearance changes nothing";
}

TEST_F(Editing, WikilinksSelectTheirNote) {
    m().resolveWikilink("b");
    EXPECT_EQ(m().selectedNote(), b);
    m().resolveWikilink("nowhere");
    EXPECT_EQ(m().selectedNote(), b);
    m().resolveWikilink("");
    EXPECT_EQ(m().selectedNote(), b);
}

TEST_F(Editing, UnreadableNoteShowsTheErrorPage) {
    f.vaultDir.write("bad.md", std::string("\xff\xfe not text", 11));
    ASSERT_TRUE(f.until([&] { return m().vault()->notes().size() == 3 && !m().isLoading(); }));
    m().selectByPath("bad.md");
    EXPECT_EQ(m().editorContent(), "");
    EXPECT_FALSE(m().lastSavedContent());
    EXPECT_FALSE(m().isDirty());
    EXPECT_NE(m().html().find("Could not read bad.md: "), std::string::npos);
}

TEST_F(Editing, SearchRunsOnTheOpenVault) {
    m().navigation().setSearchQuery("  ");
    EXPECT_FALSE(m().navigation().isSearching());
    m().navigation().runSearch();
    EXPECT_TRUE(m().navigation().searchResults().empty());
    m().navigation().setSearchQuery("part");
    EXPECT_TRUE(m().navigation().isSearching());
    m().navigation().runSearch();
    ASSERT_EQ(m().navigation().searchResults().size(), 1u);
    EXPECT_EQ(m().navigation().searchResults()[0].relativePath, "a.md");
    // A reload while searching searches again.
    f.vaultDir.write("c.md", "another part");
    ASSERT_TRUE(f.until([&] { return m().navigation().searchResults().size() == 2 && !m().isLoading(); }));
}

}  // namespace
