// The open note: editing, saving, outside changes, switching notes and vaults, the editor lock.
#include "model_fixture.hpp"

#include "kit/support/files.hpp"
#include "kit/support/text.hpp"
#include "support/descriptor_shortage.hpp"
#include "support/scratch_mount.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <sys/stat.h>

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
        ASSERT_TRUE(f.until([&] { return m().editing().fileChangedOnDisk() && !m().isLoading(); }));
    }

    ModelFixture f;
    Note a, b;
};

TEST_F(Editing, DirtyUntilTypedBackOrSaved) {
    std::string saved = m().editing().editorContent();
    m().editing().onEditorChange(a, saved + "more");
    EXPECT_TRUE(m().editing().isDirty());
    EXPECT_EQ(m().editing().liveContent(), saved + "more");
    EXPECT_EQ(m().editing().editorContent(), saved) << "the editor's own text is not handed back to it";
    m().editing().onEditorChange(a, saved);
    EXPECT_FALSE(m().editing().isDirty());

    m().editing().onEditorChange(a, "# A\n\nsaved words\n");
    ASSERT_TRUE(m().editing().save(m().editing().liveContent()));
    EXPECT_FALSE(m().editing().isDirty());
    EXPECT_EQ(f.vaultDir.read("a.md"), "# A\n\nsaved words\n");
    ASSERT_TRUE(f.nextReload());
    EXPECT_FALSE(m().editing().fileChangedOnDisk()) << "the model's own save is no outside change";
    EXPECT_NE(m().editing().html().find("saved words"), std::string::npos);
}

TEST(EditingSessionTest, TheSessionsObserversHearItsChangesWhenTheModelsOperationEnds) {
    using Change = EditingSession::Change;
    ModelFixture f;
    f.vaultDir.write("a.md", "# A\n");
    f.vaultDir.write("b.md", "# B\n");
    std::vector<Change> heard;
    std::optional<std::string> statusWhenSelected;
    std::optional<std::string> recentWhenSelected;
    Subscription subscription = f.model->editing().observe([&](Change change) {
        heard.push_back(change);
        if (change != Change::selectedNote) return;
        statusWhenSelected = f.model->status();
        const auto& recent = f.model->navigation().recentPaths();
        recentWhenSelected = recent.empty() ? std::string() : recent.front();
    });

    // An opening selects its first note before the vault's count and recent list are set.
    ASSERT_TRUE(f.openAndWait(f.vaultDir.path()));
    EXPECT_EQ(statusWhenSelected, "2 notes") << "the selection was heard before the opening ended";
    EXPECT_EQ(recentWhenSelected, "a.md");

    // The session's own operation runs as one of the model's: the navigation lists it touches
    // are up to date when its observers hear of it, and each change is heard once.
    heard.clear();
    f.model->editing().select(f.note("b.md"));
    EXPECT_EQ(recentWhenSelected, "b.md") << "the selection was heard before the recent list took it";
    EXPECT_EQ(std::count(heard.begin(), heard.end(), Change::selectedNote), 1);
    EXPECT_EQ(std::count(heard.begin(), heard.end(), Change::editorContent), 1);
}

TEST_F(Editing, OutsideWriteUnderUnsavedTextRaisesTheConflictAndReloadTakesTheFile) {
    m().editing().onEditorChange(a, "# A\n\nmine\n");
    writeOutside("a.md", "# A\n\nfrom elsewhere\n");
    EXPECT_EQ(m().editing().liveContent(), "# A\n\nmine\n") << "unsaved text is never replaced by a reload";
    EXPECT_EQ(m().editing().editorContent(), "# A\n\n## Part two\n");
    EXPECT_TRUE(m().editing().isDirty());
    auto token = m().editing().editorReloadToken();
    m().editing().reloadEditorFromDisk();
    EXPECT_FALSE(m().editing().fileChangedOnDisk());
    EXPECT_EQ(m().editing().editorContent(), "# A\n\nfrom elsewhere\n");
    EXPECT_EQ(m().editing().lastSavedContent(), "# A\n\nfrom elsewhere\n");
    EXPECT_EQ(m().editing().editorReloadToken(), token + 1);
}

// An agent's append or a sync tool's write while the editor holds nothing unsaved: the editor
// shows the new text at once (in place, so the page keeps its caret and scroll), its counts follow,
// and the next save starts from it.
TEST_F(Editing, AnOutsideChangeOfACleanEditorIsTakenAtOnce) {
    const std::string appended = "# A\n\n## Part two\n\nan agent appended this\n";
    const auto token = m().editing().editorReloadToken();
    f.vaultDir.write("a.md", appended);
    ASSERT_TRUE(f.until([&] { return m().editing().editorContent() == appended && !m().isLoading(); })) << m().editing().editorContent();
    EXPECT_FALSE(m().editing().fileChangedOnDisk()) << "no banner without unsaved text";
    EXPECT_FALSE(m().editing().isDirty());
    EXPECT_EQ(m().editing().liveContent(), appended);
    EXPECT_EQ(m().editing().lastSavedContent(), appended);
    EXPECT_EQ(m().editing().stats(), DocStats(appended));
    EXPECT_GT(m().editing().editorReloadToken(), token);
    EXPECT_TRUE(m().editing().editorReloadInPlace());
    m().editing().onEditorChange(a, appended + "and mine\n");
    ASSERT_TRUE(m().editing().save(m().editing().liveContent()));
    EXPECT_EQ(f.vaultDir.read("a.md"), appended + "and mine\n");
}

// A key typed before the page had the agent's text: the page's change is based on the text the
// model has replaced since. It is not taken as the editor's text over the agent's, nor saved by a
// later switch: both texts are kept (the file holds the agent's, the editor the typed one) and
// the banner asks. A change typed on the text now shown, or on a page reloaded only to be drawn
// again, is taken as always.
TEST_F(Editing, AChangeTypedOnAReplacedTextRaisesTheBannerAndSavesNothing) {
    const std::string loaded = "# A\n\n## Part two\n";
    const std::string appended = loaded + "\nan agent appended this\n";
    const auto before = m().editing().editorReloadToken();
    f.vaultDir.write("a.md", appended);
    ASSERT_TRUE(f.until([&] { return m().editing().editorContent() == appended && !m().isLoading(); }));
    const auto now = m().editing().editorReloadToken();
    ASSERT_GT(now, before);

    // The text as the page had it, already dropped, is no change.
    m().editing().onEditorChange(a, appended, before);
    EXPECT_FALSE(m().editing().isDirty());
    EXPECT_FALSE(m().editing().fileChangedOnDisk());

    m().editing().onEditorChange(a, loaded + "k", before);
    EXPECT_TRUE(m().editing().fileChangedOnDisk());
    EXPECT_TRUE(m().editing().isDirty());
    EXPECT_EQ(m().editing().liveContent(), loaded + "k");
    EXPECT_EQ(m().editing().editorContent(), loaded + "k") << "the page is handed the typed text";
    EXPECT_TRUE(m().editing().editorReloadInPlace());
    EXPECT_EQ(f.vaultDir.read("a.md"), appended);
    // A switch waits for the banner's answer, writing nothing.
    m().editing().select(b);
    EXPECT_TRUE(m().editing().switchWaiting());
    EXPECT_EQ(m().selectedNote()->relativePath, "a.md");
    EXPECT_EQ(f.vaultDir.read("a.md"), appended);
    // "Reload" takes the agent's text; the switch goes on.
    m().editing().reloadEditorFromDisk();
    EXPECT_EQ(m().selectedNote()->relativePath, "sub/b.md");
    EXPECT_EQ(f.vaultDir.read("a.md"), appended);

    // A save the page asks for on a replaced text: nothing written, the banner asks.
    m().editing().select(a);
    const auto shown = m().editing().editorReloadToken();
    f.vaultDir.write("a.md", appended + "more\n");
    ASSERT_TRUE(f.until([&] { return m().editing().editorContent() == appended + "more\n" && !m().isLoading(); }));
    m().editing().onEditorSave(a, appended + "mine\n", shown);
    EXPECT_EQ(f.vaultDir.read("a.md"), appended + "more\n");
    EXPECT_TRUE(m().editing().fileChangedOnDisk());
    EXPECT_EQ(m().status(), "Not saved: a.md changed on disk");
    // "Keep Mine": the typed text is the user's choice, written by the next save.
    m().editing().keepMine();
    ASSERT_TRUE(m().editing().save(m().editing().liveContent()));
    EXPECT_EQ(f.vaultDir.read("a.md"), appended + "mine\n");

    // Typed on the text on show, or on a page drawn again with the same text: taken.
    const auto current = m().editing().editorReloadToken();
    m().editing().onEditorChange(a, appended + "mine\nmore\n", current);
    EXPECT_FALSE(m().editing().fileChangedOnDisk());
    EXPECT_EQ(m().editing().liveContent(), appended + "mine\nmore\n");
    Appearance larger = m().appearance().appearance();
    larger.fontSize += 1;
    m().appearance().setAppearance(larger);
    ASSERT_GT(m().editing().editorReloadToken(), current) << "the page is drawn again";
    m().editing().onEditorChange(a, appended + "mine\nmore, and more\n", current);
    EXPECT_FALSE(m().editing().fileChangedOnDisk());
    EXPECT_EQ(m().editing().liveContent(), appended + "mine\nmore, and more\n");
}

TEST_F(Editing, SavingDuringTheConflictOverwritesAndClearsIt) {
    m().editing().onEditorChange(a, "mine");
    writeOutside("a.md", "theirs");
    f.passTime(kBannerReadingTime);  // the banner was read
    ASSERT_TRUE(m().editing().save(m().editing().liveContent()));
    EXPECT_FALSE(m().editing().fileChangedOnDisk());
    EXPECT_EQ(f.vaultDir.read("a.md"), "mine");
}

// A save in the first moments after the banner comes into view was on its way before anyone could
// read it (Ctrl+S pressed as an agent's write arrived): it writes nothing and the banner stays,
// whether the window's Save or the page's asks. So does a save while the reader hides the banner:
// the editor comes back with it, and its time starts then. Once it has shown for the reading
// time, Save is the answer and writes.
TEST_F(Editing, ASaveBeforeTheBannerCanBeReadWritesNothing) {
    f.stopClock();
    m().editing().onEditorChange(a, "mine\n");
    writeOutside("a.md", "theirs\n");
    const auto saveFromWindow = [&] { return m().editing().save(m().editing().liveContent()); };
    const auto saveFromPage = [&] {
        m().editing().onEditorSave(a, m().editing().liveContent(), m().editing().editorReloadToken());
        return f.vaultDir.read("a.md") == "mine\n";
    };
    for (const auto& save : {std::function<bool()>(saveFromWindow), std::function<bool()>(saveFromPage)}) {
        EXPECT_FALSE(save());
        f.passTime(kBannerReadingTime - std::chrono::milliseconds(1));
        EXPECT_FALSE(save());
        EXPECT_EQ(f.vaultDir.read("a.md"), "theirs\n");
        EXPECT_TRUE(m().editing().fileChangedOnDisk()) << "the banner stays";
        EXPECT_TRUE(m().editing().isDirty());
        EXPECT_EQ(m().status(), "Not saved: a.md changed on disk");
        // The banner hidden and shown again: its time starts anew.
        m().editing().setReadingPreview(true);
        m().editing().setReadingPreview(false);
    }
    // Saved while the reader shows: the editor and its banner come back, nothing is written.
    m().editing().setReadingPreview(true);
    f.passTime(kBannerReadingTime * 2);
    EXPECT_FALSE(saveFromWindow());
    EXPECT_FALSE(m().editing().isReadingPreview());
    EXPECT_TRUE(m().editing().fileChangedOnDisk());
    EXPECT_EQ(f.vaultDir.read("a.md"), "theirs\n");
    f.passTime(kBannerReadingTime);
    EXPECT_TRUE(saveFromWindow());
    EXPECT_EQ(f.vaultDir.read("a.md"), "mine\n");
    EXPECT_FALSE(m().editing().fileChangedOnDisk());
}

// A save that writes over another program's text the user chose to replace (Save once the banner
// was read, "Keep Mine" and then any write, "Save Mine" as the window closes, the save as the
// program ends) keeps that text in a recovery file first, named in the status with its Open
// button. When the text cannot be kept anywhere, nothing is written. A save with no outside change
// under it keeps nothing.
TEST_F(Editing, TheOutsideTextASaveReplacesIsKeptInARecoveryFile) {
    struct Case {
        const char* name;
        std::function<void()> write;  // with "mine" typed and "theirs" on disk under the banner
    };
    const Case cases[] = {
        {"Save once the banner was read", [&] {
             f.passTime(kBannerReadingTime);
             EXPECT_TRUE(m().editing().save(m().editing().liveContent()));
         }},
        {"Keep Mine, then Save", [&] {
             m().editing().keepMine();
             EXPECT_TRUE(m().editing().save(m().editing().liveContent()));
         }},
        {"Keep Mine, then the save before a switch", [&] {
             m().editing().keepMine();
             m().editing().select(b);
             EXPECT_EQ(m().selectedNote(), b);
         }},
        {"Save Mine as the window closes", [&] { EXPECT_TRUE(m().editing().saveOverOutsideChange(m().editing().liveContent())); }},
        {"Keep Mine, then the save as the program ends", [&] {
             m().editing().keepMine();
             EXPECT_TRUE(m().keepUnsavedText(true));
         }},
    };
    std::set<fs::path> seen;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (m().selectedNote() != a) m().editing().select(a);
        const std::string mine = "# A\n\nmine, " + std::string(c.name) + "\n";
        m().editing().onEditorChange(a, mine);
        writeOutside("a.md", "# A\n\ntheirs\n");
        c.write();
        EXPECT_EQ(f.vaultDir.read("a.md"), mine);
        const std::string prefix = "Saved a.md; the text it replaced is kept in ";
        ASSERT_TRUE(m().status().starts_with(prefix)) << m().status();
        const fs::path kept = m().status().substr(prefix.size());
        EXPECT_EQ(kept.parent_path(), f.recoveryFolder());
        EXPECT_EQ(welmora::files::readFile(kept), "# A\n\ntheirs\n");
        EXPECT_EQ(m().recoveredTextFile(), kept) << "the message's Open shows it";
        EXPECT_TRUE(seen.insert(kept).second) << "a file of its own";
        ASSERT_TRUE(f.idle());
    }

    // Nothing replaced: nothing kept, and the next save after one that kept needs none either.
    const auto filesKept = [&] {
        return std::distance(fs::directory_iterator(f.recoveryFolder()), fs::directory_iterator()) - 1;  // less the list
    };
    m().editing().select(a);
    m().editing().onEditorChange(a, "# A\n\nmine, again\n");
    ASSERT_TRUE(m().editing().save(m().editing().liveContent()));
    m().editing().onEditorChange(a, "# A\n\nmine\n");
    writeOutside("a.md", "# A\n\ntheirs\n");
    m().editing().reloadEditorFromDisk();
    m().editing().onEditorChange(a, "# A\n\ntheirs, and mine\n");
    ASSERT_TRUE(m().editing().save(m().editing().liveContent())) << "the user had the text on show";
    EXPECT_EQ(f.vaultDir.read("a.md"), "# A\n\ntheirs, and mine\n");
    EXPECT_EQ(filesKept(), static_cast<std::ptrdiff_t>(seen.size()));

    // No folder takes it: the note keeps the other program's text, and the editor the user's.
    fs::remove_all(f.recoveryFolder());
    std::ofstream(f.recoveryFolder()) << "a file where the recovery folder would go";
    m().editing().onEditorChange(a, "# A\n\nmine\n");
    writeOutside("a.md", "# A\n\ntheirs\n");
    f.passTime(kBannerReadingTime);
    EXPECT_FALSE(m().editing().save(m().editing().liveContent()));
    EXPECT_EQ(f.vaultDir.read("a.md"), "# A\n\ntheirs\n");
    EXPECT_TRUE(m().editing().isDirty());
    EXPECT_TRUE(m().status().starts_with("Not saved: the text a.md holds now could not be kept aside (")) << m().status();
}

TEST_F(Editing, SwitchingWhileDirtySavesFirst) {
    m().editing().onEditorChange(a, "edited a");
    m().editing().select(b);
    EXPECT_EQ(f.vaultDir.read("a.md"), "edited a");
    EXPECT_EQ(m().selectedNote(), b);
    EXPECT_EQ(m().editing().editorContent(), "# B\n");
    EXPECT_FALSE(m().editing().isDirty());
    EXPECT_EQ(m().navigation().recentPaths(), (std::vector<std::string>{"sub/b.md", "a.md"}));
}

TEST_F(Editing, OpeningAnotherVaultWhileDirtySavesFirstAndReleasesTheLock) {
    welmora::testing::TempDir other;
    other.write("x.md", "x");
    m().editing().onEditorFocus(a);
    EXPECT_TRUE(m().server().coordinator()->lockedSince("a.md"));
    m().editing().onEditorChange(a, "edited before leaving");
    ASSERT_TRUE(f.openAndWait(other.path()));
    EXPECT_EQ(f.vaultDir.read("a.md"), "edited before leaving");
    EXPECT_FALSE(m().server().coordinator()->lockedSince("a.md"));
    EXPECT_FALSE(m().editing().lockedPath());
    EXPECT_EQ(m().selectedNote()->relativePath, "x.md");
}

TEST_F(Editing, TextTypedWhileAnotherVaultLoadsIsSavedBeforeTheSwitch) {
    welmora::testing::TempDir other;
    other.write("x.md", "x");
    m().open(other.path());
    // The folder is read in the background; the editor still shows a.md and takes typing.
    m().editing().onEditorChange(a, "typed while loading");
    ASSERT_TRUE(f.idle());
    EXPECT_EQ(f.vaultDir.read("a.md"), "typed while loading");
    EXPECT_EQ(m().vault()->root(), other.path());
}

TEST_F(Editing, AnOutsideChangeWhileAnotherVaultLoadsHoldsTheSwitch) {
    welmora::testing::TempDir other;
    other.write("x.md", "x");
    m().editing().onEditorChange(a, "mine");
    writeOutside("a.md", "theirs");
    m().editing().keepMine();
    m().open(other.path());  // saves "mine" and starts reading the other vault
    EXPECT_EQ(f.vaultDir.read("a.md"), "mine");
    m().editing().onEditorChange(a, "mine, more");
    f.vaultDir.write("a.md", "theirs again");
    ASSERT_TRUE(f.until([&] { return m().editing().switchWaiting() && !m().isLoading(); }));
    EXPECT_EQ(m().vault()->root(), f.vaultDir.path()) << "the shown vault stays until the banner is answered";
    EXPECT_EQ(f.vaultDir.read("a.md"), "theirs again");
    m().editing().reloadEditorFromDisk();
    EXPECT_EQ(m().vault()->root(), other.path());
    EXPECT_EQ(f.vaultDir.read("a.md"), "theirs again");
}

// A note named as long as a file name may be (a clipped page's long title, some eighty CJK
// characters) is saved like any other, by the save and before a switch to another note.
TEST(Saving, NotesWithNamesAsLongAsFileNamesMayBeAreSaved) {
    std::string cjk;
    for (int i = 0; i < 83; ++i) cjk += "\u8a18";  // three bytes each
    const std::vector<std::string> names = {std::string(247, 'n') + ".md", "sub/" + cjk + ".md"};
    ModelFixture f;
    for (const std::string& name : names) f.vaultDir.write(name, "# Long\n");
    ASSERT_TRUE(f.openAndWait(f.vaultDir.path()));
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        f.model->editing().selectByPath(name);
        ASSERT_TRUE(f.model->selectedNote());
        ASSERT_EQ(f.model->selectedNote()->relativePath, name);
        f.model->editing().onEditorChange(*f.model->selectedNote(), "# Long\n\nsaved\n");
        EXPECT_TRUE(f.model->editing().save(f.model->editing().liveContent())) << f.model->status();
        EXPECT_FALSE(f.model->editing().isDirty());
        EXPECT_EQ(f.vaultDir.read(name), "# Long\n\nsaved\n");
        f.model->editing().onEditorChange(*f.model->selectedNote(), "# Long\n\nsaved on leaving\n");
        f.model->editing().selectByPath(name == names[0] ? names[1] : names[0]);
        EXPECT_EQ(f.vaultDir.read(name), "# Long\n\nsaved on leaving\n");
        EXPECT_FALSE(f.model->status().starts_with("Save failed")) << f.model->status();
    }
}

TEST_F(Editing, AFailedSaveKeepsTheNoteAndItsText) {
    // The note's folder becomes a file: nothing can be written there, whoever runs the test.
    m().editing().select(b);
    m().editing().onEditorChange(b, "unsaved b");
    fs::remove_all(f.vaultDir / "sub");
    std::ofstream(f.vaultDir / "sub") << "not a folder";

    struct Attempt {
        const char* name;
        std::function<void()> run;
    };
    const Attempt attempts[] = {
        {"select another note", [&] { m().editing().select(a); }},
        {"select by path", [&] { m().editing().selectByPath("a.md"); }},
        {"open another vault", [&] { m().open(f.vaultDir / "a.md"); }},
        {"open the example vault", [&] { m().openExampleVault(); }},
        {"jump to a heading", [&] { m().editing().jumpToHeading("part-two"); }},
        {"save", [&] { m().editing().save(m().editing().liveContent()); }},
    };
    for (const auto& attempt : attempts) {
        attempt.run();
        f.main.runPending();
        EXPECT_EQ(m().selectedNote(), b) << attempt.name;
        EXPECT_EQ(m().editing().liveContent(), "unsaved b") << attempt.name;
        EXPECT_TRUE(m().editing().isDirty()) << attempt.name;
        EXPECT_FALSE(m().editing().isReadingPreview()) << attempt.name;
        EXPECT_TRUE(m().status().starts_with("Save failed: ")) << attempt.name << ": " << m().status();
        EXPECT_GT(m().status().size(), std::string("Save failed: ").size()) << attempt.name;
    }
    EXPECT_FALSE(fs::exists(f.documents() / "Welmora Example")) << "nothing is created before the note is saved";
    EXPECT_EQ(m().vault()->root(), f.vaultDir.path());
}

TEST_F(Editing, OutOfDescriptorsASaveClaimsNoChangeOnDiskAndWritesNothing) {
    // The file cannot be compared with what the editor loaded: nothing is written over it, and
    // no outside change is claimed for it (the banner would offer to throw the typing away).
    m().editing().onEditorChange(a, "# A\n\ntyped\n");
    ASSERT_TRUE(f.settled());
    bool saved = true;
    welmora::testing::withoutDescriptors([&] { saved = m().editing().save(m().editing().liveContent()); });
    EXPECT_FALSE(saved);
    EXPECT_FALSE(m().editing().fileChangedOnDisk());
    EXPECT_TRUE(m().editing().isDirty());
    EXPECT_EQ(m().status(), "Not saved: a.md could not be checked just now (out of file descriptors or memory); try again");
    EXPECT_EQ(f.vaultDir.read("a.md"), "# A\n\n## Part two\n");
    EXPECT_TRUE(m().editing().save(m().editing().liveContent()));
    EXPECT_EQ(f.vaultDir.read("a.md"), "# A\n\ntyped\n");
    EXPECT_FALSE(m().editing().fileChangedOnDisk());
}

TEST_F(Editing, ASwitchDuringTheConflictWaitsForTheAnswer) {
    struct Case {
        const char* name;
        std::function<void(AppModel&)> answer;
        std::string fileAfter;
    };
    const Case cases[] = {
        {"keep mine: saved, then switched", [](AppModel& model) { model.editing().keepMine(); }, "mine"},
        {"reload: the outside text stays, then switched", [](AppModel& model) { model.editing().reloadEditorFromDisk(); },
         "theirs"},
    };
    for (const auto& c : cases) {
        ModelFixture g;
        g.vaultDir.write("a.md", "a");
        g.vaultDir.write("b.md", "b");
        ASSERT_TRUE(g.openAndWait(g.vaultDir.path()));
        Note noteA = *g.model->selectedNote();
        g.model->editing().onEditorChange(noteA, "mine");
        g.vaultDir.write("a.md", "theirs");
        ASSERT_TRUE(g.until([&] { return g.model->editing().fileChangedOnDisk() && !g.model->isLoading(); })) << c.name;
        g.model->editing().selectByPath("b.md");
        EXPECT_TRUE(g.model->editing().switchWaiting()) << c.name;
        EXPECT_EQ(g.model->selectedNote(), noteA) << c.name;
        EXPECT_EQ(g.vaultDir.read("a.md"), "theirs") << c.name << ": the outside change is not overwritten";
        c.answer(*g.model);
        EXPECT_FALSE(g.model->editing().switchWaiting()) << c.name;
        EXPECT_EQ(g.model->selectedNote()->relativePath, "b.md") << c.name;
        EXPECT_EQ(g.vaultDir.read("a.md"), c.fileAfter) << c.name;
    }
}

// In reading mode the banner is not shown: a switch that waits for its answer brings the editor
// back, so the user sees what the switch waits for.
TEST_F(Editing, AWaitingSwitchShowsTheEditorWithItsBanner) {
    m().editing().onEditorChange(a, "mine");
    writeOutside("a.md", "theirs");
    m().editing().setReadingPreview(true);
    m().editing().select(b);
    EXPECT_TRUE(m().editing().switchWaiting());
    EXPECT_FALSE(m().editing().isReadingPreview());
    EXPECT_TRUE(m().editing().fileChangedOnDisk());
    EXPECT_EQ(m().selectedNote(), a);
    m().editing().reloadEditorFromDisk();
    EXPECT_EQ(m().selectedNote(), b);
}

TEST_F(Editing, ASwitchNeverOverwritesAnOutsideChangeNotYetReported) {
    m().editing().onEditorChange(a, "mine");
    f.vaultDir.write("a.md", "theirs");
    m().editing().select(b);  // whether or not the watcher has reported the write yet
    EXPECT_TRUE(m().editing().switchWaiting());
    EXPECT_TRUE(m().editing().fileChangedOnDisk());
    EXPECT_EQ(m().selectedNote(), a);
    EXPECT_EQ(f.vaultDir.read("a.md"), "theirs");
}

TEST_F(Editing, KeepMineHoldsUntilTheNextOutsideChange) {
    m().editing().onEditorChange(a, "mine");
    writeOutside("a.md", "theirs");
    m().editing().keepMine();
    EXPECT_FALSE(m().editing().fileChangedOnDisk());
    EXPECT_TRUE(m().editing().isDirty());
    // A reload for another note's change does not bring the same conflict back.
    f.vaultDir.write("c.md", "c");
    ASSERT_TRUE(f.until([&] { return m().vault()->notes().size() == 3 && !m().isLoading(); }));
    EXPECT_FALSE(m().editing().fileChangedOnDisk());
    // A new outside change does.
    writeOutside("a.md", "theirs again");
    m().editing().keepMine();
    ASSERT_TRUE(m().editing().save(m().editing().liveContent()));
    EXPECT_EQ(f.vaultDir.read("a.md"), "mine");
    EXPECT_FALSE(m().editing().isDirty());
}

TEST_F(Editing, StaleEditorMessagesChangeNothing) {
    m().editing().onEditorFocus(a);
    m().editing().select(b);
    EXPECT_FALSE(m().server().coordinator()->lockedSince("a.md")) << "selecting releases the lock";
    const auto before = f.changes.size();
    const auto sessionBefore = f.sessionChanges.size();
    const auto editingBefore = f.editingChanges.size();
    // Late messages of the page that showed a.md.
    m().editing().onEditorChange(a, "late text for a");
    m().editing().onEditorSave(a, "late text for a");
    m().editing().onEditorFocus(a);
    EXPECT_EQ(f.changes.size(), before);
    EXPECT_EQ(f.sessionChanges.size(), sessionBefore);
    EXPECT_EQ(f.editingChanges.size(), editingBefore);
    EXPECT_EQ(m().editing().liveContent(), "# B\n");
    EXPECT_FALSE(m().editing().isDirty());
    EXPECT_EQ(f.vaultDir.read("a.md"), "# A\n\n## Part two\n");
    EXPECT_FALSE(m().server().coordinator()->lockedSince("a.md"));
    // The current page's messages count.
    m().editing().onEditorFocus(b);
    EXPECT_TRUE(m().server().coordinator()->lockedSince("sub/b.md"));
    m().editing().onEditorBlur(b);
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
        {"switching to the reader", [&] { m().editing().setReadingPreview(true); }, false},
        {"jumping to a heading", [&] { m().editing().jumpToHeading("part-two"); }, false},
        {"a fresh page for a new appearance",
         [&] {
             Appearance bigger = m().appearance().appearance();
             bigger.fontSize += 1;
             m().appearance().setAppearance(bigger);
         },
         false},
        {"the window closing", [&] { m().editing().releaseEditingLock(); }, false},
        {"the note deleted outside",
         [&] {
             fs::remove(f.vaultDir / "a.md");
             ASSERT_TRUE(f.until([&] { return m().selectedNote() == b && !m().isLoading(); }));
         },
         false},
        {"the same page taking an outside change in place",
         [&] {
             f.vaultDir.write("a.md", "# A\n\nnew\n");
             ASSERT_TRUE(f.until([&] { return m().editing().editorContent() == "# A\n\nnew\n" && !m().isLoading(); }));
         },
         true},
    };
    for (const Case& c : cases) {
        f.vaultDir.write("a.md", "# A\n\n## Part two\n");
        ASSERT_TRUE(f.until([&] { return m().vault()->note("a.md") && !m().isLoading(); })) << c.name;
        m().editing().setReadingPreview(false);
        m().editing().selectByPath("a.md");
        ASSERT_TRUE(f.idle()) << c.name;
        const Note open = *m().selectedNote();
        m().editing().onEditorFocus(open);
        ASSERT_TRUE(m().server().coordinator()->lockedSince("a.md")) << c.name;
        c.run();
        EXPECT_EQ(m().server().coordinator()->lockedSince("a.md").has_value(), c.locked) << c.name;
        EXPECT_EQ(m().editing().lockedPath().has_value(), c.locked) << c.name;
        m().editing().releaseEditingLock();
    }
}

TEST_F(Editing, SelectingTheSelectedNoteDoesNothing) {
    m().editing().onEditorFocus(a);
    auto token = m().editing().editorReloadToken();
    auto recent = m().navigation().recentPaths();
    m().editing().select(a);
    EXPECT_EQ(m().editing().editorReloadToken(), token);
    EXPECT_EQ(m().navigation().recentPaths(), recent);
    EXPECT_TRUE(m().server().coordinator()->lockedSince("a.md"));
}

TEST_F(Editing, JumpToHeadingSavesFirstThenShowsTheReader) {
    m().editing().onEditorChange(a, "# A\n\n## Part two\n\nnew words\n");
    m().editing().jumpToHeading("part-two");
    EXPECT_EQ(f.vaultDir.read("a.md"), "# A\n\n## Part two\n\nnew words\n");
    EXPECT_NE(m().editing().html().find("new words"), std::string::npos);
    EXPECT_TRUE(m().editing().isReadingPreview());
    EXPECT_EQ(m().editing().readerScrollSlug(), "part-two");
    auto token = m().editing().readerScrollToken();
    m().editing().jumpToHeading("part-two");
    EXPECT_EQ(m().editing().readerScrollToken(), token + 1) << "the same heading can be asked for again";
}

TEST_F(Editing, AppearanceChangeKeepsUnsavedText) {
    m().editing().onEditorChange(a, "unsaved");
    auto token = m().editing().editorReloadToken();
    Appearance bigger = m().appearance().appearance();
    bigger.fontSize += 2;
    m().appearance().setAppearance(bigger);
    EXPECT_EQ(m().editing().editorContent(), "unsaved");
    EXPECT_TRUE(m().editing().isDirty());
    EXPECT_EQ(m().editing().editorReloadToken(), token + 1);
    m().appearance().setAppearance(bigger);
    EXPECT_EQ(m().editing().editorReloadToken(), token + 1) << "the same appearance changes nothing";
}

TEST_F(Editing, WikilinksSelectTheirNote) {
    m().editing().resolveWikilink("b");
    EXPECT_EQ(m().selectedNote(), b);
    m().editing().resolveWikilink("nowhere");
    EXPECT_EQ(m().selectedNote(), b);
    m().editing().resolveWikilink("");
    EXPECT_EQ(m().selectedNote(), b);
}

TEST_F(Editing, UnreadableNoteShowsTheErrorPage) {
    f.vaultDir.write("bad.md", std::string("\xff\xfe not text", 11));
    ASSERT_TRUE(f.until([&] { return m().vault()->notes().size() == 3 && !m().isLoading(); }));
    m().editing().selectByPath("bad.md");
    EXPECT_EQ(m().editing().editorContent(), "");
    EXPECT_FALSE(m().editing().lastSavedContent());
    EXPECT_FALSE(m().editing().isDirty());
    EXPECT_NE(m().editing().html().find("Could not read bad.md: "), std::string::npos);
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

namespace {

// Latin-1 bytes: "Café olé" as an older editor wrote them.
const std::string kLatin1 = "Caf\xe9 ol\xe9\n";

// A note whose file is not UTF-8 opens read-only: nothing typed is taken, and no save, mention
// link or frontmatter mark writes it; reading it again keeps it read-only until its file is text.
TEST_F(Editing, ANoteThatIsNotUTF8IsShownReadOnlyAndNeverWritten) {
    f.vaultDir.write("bad.md", kLatin1);
    m().reload();
    ASSERT_TRUE(f.idle());
    const Note bad = f.note("bad.md");
    m().editing().select(bad);
    ASSERT_EQ(m().selectedNote(), bad);
    ASSERT_TRUE(m().editing().readOnlyNotice());
    EXPECT_NE(m().editing().readOnlyNotice()->find("not UTF-8"), std::string::npos);
    EXPECT_EQ(m().editing().editorContent(), "");
    EXPECT_NE(m().editing().html().find("Could not read bad.md"), std::string::npos) << "the reader's error page";

    struct Attempt {
        const char* name;
        std::function<void()> run;
    };
    const Attempt attempts[] = {
        {"type", [&] { m().editing().onEditorChange(bad, "hello\n"); }},
        {"save", [&] { m().editing().save("hello\n"); }},
        {"the page's own save", [&] { m().editing().onEditorSave(bad, "hello\n"); }},
        {"mark as published", [&] { m().publishing().togglePublished(); }},
        {"link a mention", [&] { m().linkMention(Mention{"a.md", "A", 1}); }},
        {"switch away", [&] { m().editing().select(a); }},
    };
    for (const auto& attempt : attempts) {
        if (m().selectedNote() != bad) m().editing().select(bad);
        attempt.run();
        f.main.runPending();
        EXPECT_EQ(f.vaultDir.read("bad.md"), kLatin1) << attempt.name;
        EXPECT_FALSE(m().editing().isDirty()) << attempt.name;
    }
    m().editing().select(bad);
    m().editing().save("hello\n");
    EXPECT_EQ(m().status(), "Not saved: bad.md is shown read-only");

    // Taken from disk again (the banner's Reload) it stays read-only; once its file is text, the
    // editor takes it and may write it.
    m().editing().reloadEditorFromDisk();
    EXPECT_TRUE(m().editing().readOnlyNotice());
    f.vaultDir.write("bad.md", "now text\n");
    ASSERT_TRUE(f.until([&] { return !m().editing().readOnlyNotice() && !m().isLoading(); }));
    EXPECT_EQ(m().editing().editorContent(), "now text\n");
    EXPECT_FALSE(m().editing().editorReloadInPlace()) << "a read-only page becomes an editor afresh";
    m().editing().onEditorChange(bad, "now text\nmine\n");
    ASSERT_TRUE(m().editing().save(m().editing().liveContent()));
    EXPECT_EQ(f.vaultDir.read("bad.md"), "now text\nmine\n");

    // A clean editor whose file turns into something else than text shows it read-only.
    f.vaultDir.write("bad.md", kLatin1);
    ASSERT_TRUE(f.until([&] { return m().editing().readOnlyNotice() && !m().isLoading(); }));
    EXPECT_EQ(m().editing().editorContent(), "");
}

// A save, a switch or a mention link compares the file with what the editor last loaded or saved
// right before writing: a change the watcher has not reported yet raises the banner and nothing is
// written; the answer "Keep Mine" then lets the save go over it.
TEST_F(Editing, NoWriteGoesOverAnOutsideChangeTheWatcherHasNotReported) {
    struct Case {
        const char* name;
        bool dirty;  // typed before the outside change
        std::function<void()> write;
    };
    const Case cases[] = {
        {"Save of unsaved text", true, [&] { EXPECT_FALSE(m().editing().save(m().editing().liveContent())); }},
        {"Save of a clean editor typed into", false, [&] {
             m().editing().onEditorChange(a, "# A\n\ntyped at once\n");
             EXPECT_FALSE(m().editing().save(m().editing().liveContent()));
         }},
        {"the save before a switch", true, [&] { m().editing().select(b); }},
        {"the save of the end", true, [&] { EXPECT_TRUE(m().keepUnsavedText(true)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.vaultDir.write("a.md", "# A\n");
        ASSERT_TRUE(f.idle());
        if (m().selectedNote() != a) m().editing().select(a);
        m().editing().reloadEditorFromDisk();
        if (c.dirty) m().editing().onEditorChange(a, "# A\n\nmine\n");
        // An agent's append: the file changes before the watcher can say so, and the model is
        // not given the chance to hear it (nothing runs on its main queue meanwhile).
        {
            std::ofstream out(f.vaultDir / "a.md", std::ios::app);
            out << "an agent's line\n";
        }
        c.write();
        const std::string mine = m().editing().liveContent();
        EXPECT_EQ(f.vaultDir.read("a.md"), "# A\nan agent's line\n");
        EXPECT_TRUE(m().editing().fileChangedOnDisk());
        EXPECT_EQ(m().selectedNote(), a);
        EXPECT_TRUE(m().editing().isDirty());
        ASSERT_TRUE(f.idle());
        // "Keep Mine": the text goes over the change (the waiting switch saves it on its way).
        m().editing().keepMine();
        f.main.runPending();
        if (m().selectedNote() == a) {
            ASSERT_TRUE(m().editing().save(m().editing().liveContent()));
        }
        EXPECT_EQ(f.vaultDir.read("a.md"), mine);
        ASSERT_TRUE(f.idle());
    }
}

// Ending with unsaved text that must not or cannot be saved: the note's file is left alone, the
// text goes to a recovery file named after the vault, the note and the time, and the next start
// names that file in the status.
TEST_F(Editing, EndingWithTextThatCannotBeSavedKeepsItInARecoveryFile) {
    struct Case {
        const char* name;
        std::function<void()> prepare;  // after "mine" was typed into sub/b.md
        bool save;
        std::string fileAfter;
    };
    const Case cases[] = {
        {"the banner waits", [&] { writeOutside("sub/b.md", "theirs\n"); }, true, "theirs\n"},
        {"a change not reported yet", [&] { f.vaultDir.write("sub/b.md", "theirs\n"); }, true, "theirs\n"},
        {"the user discards it from the note", [] {}, false, "# B\n"},
        {"the save fails", [&] {
             fs::remove_all(f.vaultDir / "sub");
             std::ofstream(f.vaultDir / "sub") << "not a folder";
         }, true, ""},
    };
    int made = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(f.vaultDir / "sub");
        f.vaultDir.write("sub/b.md", "# B\n");
        ASSERT_TRUE(f.idle());
        m().editing().select(f.note("sub/b.md"));
        m().editing().reloadEditorFromDisk();
        m().editing().onEditorChange(*m().selectedNote(), "# B\n\nmine\n");
        c.prepare();
        ASSERT_TRUE(m().keepUnsavedText(c.save));
        ++made;
        if (!c.fileAfter.empty()) {
            EXPECT_EQ(f.vaultDir.read("sub/b.md"), c.fileAfter);
        }
        std::vector<fs::path> kept;
        for (const auto& entry : fs::directory_iterator(f.recoveryFolder()))
            if (entry.path().filename().string().front() != '.') kept.push_back(entry.path());
        ASSERT_EQ(kept.size(), static_cast<std::size_t>(made));
        const std::string vaultName = f.vaultDir.path().filename().string();
        bool found = false;
        for (const fs::path& file : kept) {
            if (m().status() != "Unsaved text of sub/b.md kept in " + file.string()) continue;
            found = true;
            EXPECT_TRUE(file.filename().string().starts_with(vaultName + " - sub - b ")) << file;
            EXPECT_EQ(file.extension(), ".md");
            EXPECT_EQ(welmora::files::readFile(file), "# B\n\nmine\n");
            EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        }
        EXPECT_TRUE(found) << m().status();
        fs::remove_all(f.vaultDir / "sub");
    }
    // Nothing unsaved: nothing is kept.
    f.vaultDir.write("sub/b.md", "# B\n");
    ASSERT_TRUE(f.idle());
    m().editing().select(a);
    EXPECT_TRUE(m().keepUnsavedText(false));

    // The next start says where the text went, also once its vault has opened.
    f.create();
    EXPECT_TRUE(m().status().starts_with("Unsaved text of the last session was kept in " + f.recoveryFolder().string()))
        << m().status();
    ASSERT_TRUE(f.openAndWait(f.vaultDir.path()));
    EXPECT_TRUE(m().status().starts_with("Unsaved text of the last session was kept in ")) << m().status();
    // Reported once.
    f.create();
    EXPECT_EQ(m().status(), "");
}

}  // namespace

namespace {

using welmora::testing::ScratchMount;

// The file the status names as where the unsaved text of `note` went, or nothing.
std::optional<fs::path> keptFile(const AppModel& model, const std::string& note) {
    const std::string prefix = "Unsaved text of " + note + " kept in ";
    if (!model.status().starts_with(prefix)) return std::nullopt;
    return fs::path(model.status().substr(prefix.size()));
}

mode_t modeOf(const fs::path& path) {
    struct stat facts{};
    ::stat(path.c_str(), &facts);
    return facts.st_mode & 07777;
}

}  // namespace

namespace {

// What the model writes to standard error while this lives.
class StandardError {
public:
    StandardError() : previous_(std::cerr.rdbuf(said_.rdbuf())) {}
    ~StandardError() { std::cerr.rdbuf(previous_); }
    StandardError(const StandardError&) = delete;
    StandardError& operator=(const StandardError&) = delete;
    std::string said() const { return said_.str(); }

private:
    std::ostringstream said_;
    std::streambuf* previous_;
};

}  // namespace

// Text that must be kept when the program ends finds a file whatever its note is called and
// wherever there is room: a name too long for a file name is cut (at a character's boundary,
// with a hash of the whole), and when the data folder cannot take it (it cannot be made, its disk
// is full) another folder of the user's does ($XDG_RUNTIME_DIR). That folder is emptied when the
// session ends (logout and shutdown, which are what end the program then), so the text itself
// goes to standard error as well. The next start names the file.
TEST(Ending, UnsavedTextIsKeptWhateverItsNameAndWhereverThereIsRoom) {
    const std::string cjkFolder = [] {
        std::string folder;
        for (int i = 0; i < 70; ++i) folder += "\u8a08";  // three bytes each
        return folder;
    }();
    struct Case {
        const char* name;
        std::string note;
        bool mountDisk;  // the vault and the data folder on one small disk, full by the end
        bool blockDataFolder;
        bool inFallback;
    };
    const Case cases[] = {
        {"a note name of 228 bytes", std::string(225, 'w') + ".md", false, false, false},
        {"70 CJK characters in a folder", cjkFolder + "/\u8a08\u753b.md", false, false, false},
        {"a data folder that cannot be made", "plan.md", false, true, true},
        {"a full disk that holds the vault and the data folder", "plan.md", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelFixture f;
        f.setEnvironment({{"XDG_RUNTIME_DIR", (f.home / "run").string()}});
        std::optional<ScratchMount> disk;
        fs::path vault = f.vaultDir.path();
        if (c.mountDisk) {
            disk.emplace(ScratchMount::tmpfs(f.home / "data", 2u << 20));
            if (!*disk) GTEST_SKIP() << disk->whyNot();
            vault = f.home / "data/vault";
        }
        fs::create_directories((vault / c.note).parent_path());
        std::ofstream(vault / c.note) << "# Plan\n";
        f.create();
        ASSERT_TRUE(f.openAndWait(vault));
        f.model->editing().selectByPath(c.note);
        ASSERT_TRUE(f.model->selectedNote());
        const std::string mine = "# Plan\n\nmine " + std::string(4000, 'x') + "\n";
        f.model->editing().onEditorChange(*f.model->selectedNote(), mine);
        if (c.blockDataFolder) std::ofstream(f.home / "data") << "a file where the data folder would go";
        if (c.mountDisk) disk->fill();
        // Where the note can be written, the user chose not to write it; else the save fails.
        std::string said;
        {
            const StandardError standardError;
            ASSERT_TRUE(f.model->keepUnsavedText(c.mountDisk));
            said = standardError.said();
        }
        const std::optional<fs::path> kept = keptFile(*f.model, c.note);
        ASSERT_TRUE(kept) << f.model->status();
        EXPECT_NE(said.find("the unsaved text of " + c.note + " was kept in " + kept->string() + "\n"), std::string::npos) << said;
        const std::string printed = "----- " + c.note + " -----\n" + mine + "----- " + c.note + " -----\n";
        EXPECT_EQ(said.find(printed) != std::string::npos, c.inFallback) << said;
        if (c.inFallback) {
            EXPECT_NE(said.find((f.home / "run/welmora/recovered").string() + " is emptied when the session ends\n"), std::string::npos)
                << said;
        }
        EXPECT_EQ(welmora::files::readFile(*kept), mine);
        EXPECT_LE(kept->filename().native().size(), 255u);
        EXPECT_TRUE(text::isValidUTF8(kept->filename().native())) << *kept;
        EXPECT_EQ(kept->extension(), ".md");
        EXPECT_EQ(kept->parent_path(), c.inFallback ? f.home / "run/welmora/recovered" : f.recoveryFolder());
        EXPECT_EQ(modeOf(*kept), 0600u);
        EXPECT_EQ(modeOf(kept->parent_path()), 0700u);
        if (c.mountDisk) disk->makeRoom();

        f.create();
        EXPECT_EQ(f.model->status(), "Unsaved text of the last session was kept in " + kept->string());
    }
}

// Two long names that differ only past where they are cut are told apart by their hash.
TEST(Ending, LongNamesCutAlikeStayApart) {
    ModelFixture f;
    const std::string start(240, 'w');
    f.vaultDir.write(start + "a.md", "# A\n");
    f.vaultDir.write(start + "b.md", "# B\n");
    ASSERT_TRUE(f.openAndWait(f.vaultDir.path()));
    std::vector<fs::path> kept;
    for (const std::string& note : {start + "a.md", start + "b.md"}) {
        f.model->editing().selectByPath(note);
        f.model->editing().onEditorChange(*f.model->selectedNote(), "mine " + note.substr(240));
        ASSERT_TRUE(f.model->keepUnsavedText(false));
        const std::optional<fs::path> file = keptFile(*f.model, note);
        ASSERT_TRUE(file) << f.model->status();
        EXPECT_EQ(welmora::files::readFile(*file), "mine " + note.substr(240));
        kept.push_back(file->filename());
        f.model->editing().reloadEditorFromDisk();
    }
    EXPECT_NE(kept[0], kept[1]);
    // Cut alike, apart from the hash.
    EXPECT_EQ(kept[0].native().substr(0, 200), kept[1].native().substr(0, 200));
}

// With no folder to take it, the text is not lost: the model says it could not be kept, and the
// text itself is handed to standard error (printUnsavedText) by the program's end.
TEST(Ending, TextThatCanBeKeptNowhereIsPrintedWhole) {
    ModelFixture f;
    std::ofstream(f.home / "blocked") << "a file where every folder would go";
    f.setEnvironment({{"XDG_RUNTIME_DIR", (f.home / "blocked/run").string()}, {"XDG_CACHE_HOME", (f.home / "blocked/cache").string()},
                      {"HOME", (f.home / "blocked").string()}});
    std::ofstream(f.home / "data") << "a file where the data folder would go";
    f.vaultDir.write("plan.md", "# Plan\n");
    f.create();
    ASSERT_TRUE(f.openAndWait(f.vaultDir.path()));
    f.model->editing().onEditorChange(*f.model->selectedNote(), "# Plan\n\nmine, and nowhere else\n");
    EXPECT_FALSE(f.model->keepUnsavedText(false));
    EXPECT_TRUE(f.model->status().starts_with("Unsaved text could not be kept: ")) << f.model->status();
    std::ostringstream printed;
    f.model->printUnsavedText(printed);
    EXPECT_EQ(printed.str(),
              "welmora: the unsaved text of plan.md follows, between the two lines of dashes (31 bytes)\n"
              "----- plan.md -----\n# Plan\n\nmine, and nowhere else\n----- plan.md -----\n");
    EXPECT_EQ(f.vaultDir.read("plan.md"), "# Plan\n");
}
