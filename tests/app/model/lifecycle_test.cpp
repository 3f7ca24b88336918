// Opening vaults, following the folder on disk, and what posted work may do once the model is
// gone.
#include "model_fixture.hpp"

#include "app/model/serial_worker.hpp"
#include "kit/pages/sample_vault.hpp"
#include "kit/publish/publish_settings.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <fstream>

namespace {

using namespace welmora;
using welmora::testing::ModelFixture;
namespace fs = std::filesystem;

// Opening by a note's path must select that note and still show backlinks, which can only be known
// once the whole folder has been read.
TEST(AppModelOpen, ANoteOpenedByItsPathShowsItsBacklinksOnceTheVaultIsRead) {
    // The example vault's welcome note, opened as the window opens it: its one backlink (an
    // aliased link from another note) is in the inspector once the opening is done.
    ModelFixture f;
    // Writes the example vault into the fixture's empty folder.
    SampleVault::create(f.vaultDir.path());
    // A Markdown file's path opens its folder as the vault, with that file selected.
    ASSERT_TRUE(f.openAndWait(f.vaultDir / "index.md"));
    ASSERT_EQ(f.model->selectedNote()->relativePath, "index.md");
    ASSERT_EQ(f.model->editing().backlinks().size(), 1u);
    EXPECT_EQ(f.model->editing().backlinks()[0].source.relativePath, "Markdown Showcase.md");
    EXPECT_EQ(f.model->editing().backlinks()[0].displayText, "the index");
}

// Each case first opens a "previous" vault holding p1.md, p2.md and p3.md. A refused open
// therefore shows plainly: the root stays there, the status stays "3 notes" and p1.md stays
// selected.
TEST(AppModelOpen, OpensFoldersAndMarkdownFilesOnly) {
    struct Case {
        const char* name;
        std::vector<std::string> files;  // the vault's files
        std::string open;                // relative to the vault folder; "" is the folder
        bool opens;                      // false: the vault open before stays, status and all
        std::string status;
        std::optional<std::string> selected;
    };
    // Worked cases: "sub/./c.md" makes sub the vault, giving "1 notes" with c.md selected. "B.MD"
    // opens despite its upper-case extension. "notes.txt" and "gone.md" are refused. An empty
    // folder opens with "0 notes" and no selection. In the folder case a.md is selected although
    // b.md is listed first.
    const Case cases[] = {
        {"folder", {"b.md", "a.md"}, "", true, "2 notes", "a.md"},
        {"Markdown file through a ./ step", {"a.md", "b.md"}, "./b.md", true, "2 notes", "b.md"},
        {"Markdown file in a subfolder opens that folder", {"a.md", "sub/c.md"}, "sub/./c.md", true, "1 notes", "c.md"},
        {"Markdown file in upper case", {"a.md", "B.MD"}, "B.MD", true, "2 notes", "B.MD"},
        {"text file", {"a.md", "notes.txt"}, "notes.txt", false, "3 notes", "p1.md"},
        {"missing path", {"a.md"}, "gone.md", false, "3 notes", "p1.md"},
        {"empty vault", {}, "", true, "0 notes", std::nullopt},
        {"one note", {"only.md"}, "", true, "1 notes", "only.md"},
        {"folders without notes are not in the tree", {"only.md", "assets/pic.png", "empty/"}, "", true, "1 notes",
         "only.md"},
    };
    // Every case builds its own fixture and its own previous vault, so cases cannot see each
    // other's folders.
    for (const auto& c : cases) {
        ModelFixture f;
        welmora::testing::TempDir previous;
        // Each previous note's text is just its own name.
        for (const char* name : {"p1.md", "p2.md", "p3.md"}) previous.write(name, name);
        ASSERT_TRUE(f.openAndWait(previous.path())) << c.name;
        // Change records from opening the previous vault are dropped, so the checks below see only
        // what the second open reported.
        f.changes.clear();
        f.sessionChanges.clear();
        f.editingChanges.clear();
        // A name ending in '/' makes an empty folder, used by the case that checks such folders
        // stay out of the tree.
        for (const auto& file : c.files) {
            if (file.ends_with('/')) {
                fs::create_directories(f.vaultDir / file);
            } else {
                f.vaultDir.write(file, "# " + file + "\n");
            }
        }
        // An empty open means the vault folder itself. Otherwise the relative part is appended as
        // text, so steps like "./" reach open() exactly as written.
        fs::path target = c.open.empty() ? f.vaultDir.path() : fs::path(f.vaultDir.path().string() + "/" + c.open);
        f.model->open(target);
        ASSERT_TRUE(f.idle()) << c.name;
        // Only the subfolder case moves the root; every other successful open roots the vault at
        // the fixture's folder.
        fs::path expectedRoot = c.open.starts_with("sub/") ? f.vaultDir / "sub" : f.vaultDir.path();
        EXPECT_EQ(f.model->vault()->root(), c.opens ? expectedRoot : previous.path()) << c.name;
        EXPECT_EQ(f.model->status(), c.status) << c.name;
        EXPECT_EQ(f.model->selectedNote() ? std::optional(f.model->selectedNote()->relativePath) : std::nullopt,
                  c.selected)
            << c.name;
        // A refused open reports nothing at all: no model field, no session change and no
        // selection change.
        if (!c.opens) {
            EXPECT_TRUE(f.changes.empty()) << c.name;
            EXPECT_TRUE(f.sessionChanges.empty()) << c.name;
            EXPECT_EQ(f.count(EditingSession::Change::selectedNote), 0u) << c.name;
        } else if (!c.selected) {
            EXPECT_EQ(f.model->editing().editorContent(), "") << c.name;
            EXPECT_EQ(f.model->editing().html(), "") << c.name;
            EXPECT_TRUE(f.model->editing().backlinks().empty()) << c.name;
        }
        // The expected tree size counts the files with no '/' in their path. For {"only.md",
        // "assets/pic.png", "empty/"} that is 1, which shows that a folder holding no notes is not
        // listed. For the sub case it is a.md's 1, matching c.md alone in sub.
        if (c.opens) {
            std::size_t top = 0;
            for (const auto& file : c.files) top += file.find('/') == std::string::npos;
            EXPECT_EQ(f.model->fileTree().size(), top) << c.name;
        }
    }
}

// One open must set every published part of the state at once. In a.md the words are published:,
// true, A, B, is, mentioned, here. and #idea, which makes the 8 counted below, since "---" and a
// lone "#" are not words.
TEST(AppModelOpen, PublishesTheWholeVaultState) {
    ModelFixture f;
    f.vaultDir.write("b.md", "Links to [[a]] and #topic\n");
    f.vaultDir.write("a.md", "---\npublished: true\n---\n# A\n\nB is mentioned here. #idea\n");
    f.vaultDir.write("docs/b.md", "# Another b\n");
    ASSERT_TRUE(f.openAndWait(f.vaultDir.path()));
    const AppModel& m = *f.model;
    EXPECT_EQ(m.vaultName(), f.vaultDir.path().filename().string());
    // a.md is selected, ahead of b.md and docs/b.md.
    EXPECT_EQ(m.selectedNote()->relativePath, "a.md");
    EXPECT_EQ(m.editing().baseURL(), f.vaultDir.path());
    // Three top-level entries: a.md, b.md and the docs folder.
    EXPECT_EQ(m.fileTree().size(), 3u);
    // b.md and docs/b.md share the name "b", which the editor's list gives once.
    EXPECT_EQ(m.editing().editorNoteNames(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(m.editing().editorTags(), (std::vector<std::string>{"idea", "topic"}));
    EXPECT_EQ(m.editing().editorContent(), f.vaultDir.read("a.md"));
    EXPECT_EQ(m.editing().lastSavedContent(), f.vaultDir.read("a.md"));
    EXPECT_FALSE(m.editing().isDirty());
    EXPECT_TRUE(m.publishing().isCurrentNotePublished());
    EXPECT_NE(m.editing().html().find("B is mentioned here."), std::string::npos);
    ASSERT_EQ(m.editing().backlinks().size(), 1u);
    // Only b.md links to a; docs/b.md has no link.
    EXPECT_EQ(m.editing().backlinks()[0].source.relativePath, "b.md");
    // The vault's id is derived from its folder path, and the publish settings carry the same id.
    EXPECT_EQ(m.vaultID(), PublishConfig::vaultIDFor(f.vaultDir.path()));
    EXPECT_EQ(m.publishing().publishConfig().vaultID, m.vaultID());
    EXPECT_EQ(m.navigation().recentPaths(), (std::vector<std::string>{"a.md"}));
    // The marks of Markdown standing alone ("---", "#") are no words.
    EXPECT_EQ(m.editing().stats().words, 8);
    // Every field changed is reported once for the whole open.
    EXPECT_EQ(f.count(Field::status), 1u);
    // Each change kind must be reported exactly once; the cast to int names the kind that failed.
    for (auto change : {VaultSession::Change::vault, VaultSession::Change::fileTree})
        EXPECT_EQ(f.count(change), 1u) << static_cast<int>(change);
    for (auto change : {EditingSession::Change::selectedNote, EditingSession::Change::editorContent, EditingSession::Change::html})
        EXPECT_EQ(f.count(change), 1u) << static_cast<int>(change);
}

// Recent lists are kept per vault. Another vault shows its own list, and reopening the first vault
// in a fresh model brings back both its list and its last note.
TEST(AppModelOpen, SidebarListsBelongToTheirVault) {
    ModelFixture f;
    f.vaultDir.write("a.md", "a");
    f.vaultDir.write("b.md", "b");
    ASSERT_TRUE(f.openAndWait(f.vaultDir.path()));
    f.model->editing().selectByPath("b.md");
    EXPECT_EQ(f.model->navigation().recentPaths(), (std::vector<std::string>{"b.md", "a.md"}));

    welmora::testing::TempDir other;
    other.write("x.md", "x");
    ASSERT_TRUE(f.openAndWait(other.path()));
    EXPECT_EQ(f.model->navigation().recentPaths(), (std::vector<std::string>{"x.md"}));

    // A fresh model stands for a later run; what is checked next must come from what the earlier
    // model kept.
    f.create();
    ASSERT_TRUE(f.openAndWait(f.vaultDir.path()));
    // Opening again shows the note last shown in the vault, which stays at the front.
    EXPECT_EQ(f.model->selectedNote()->relativePath, "b.md");
    EXPECT_EQ(f.model->navigation().recentPaths(), (std::vector<std::string>{"b.md", "a.md"}));
}

// A vault opens on the note last shown in it, in a later run too, also when that note's unsaved
// text had to be kept aside as the run ended; a note that is gone gives way to the one shown
// before it, and a path asked for (a note opened by its path) wins.
TEST(AppModelOpen, AVaultOpensOnTheNoteLastShownInIt) {
    ModelFixture f;
    for (const char* name : {"a.md", "b.md", "c.md", "d.md"}) f.vaultDir.write(name, std::string("# ") + name + "\n");
    ASSERT_TRUE(f.openAndWait(f.vaultDir.path()));
    // With nothing shown before, the note first by name is selected.
    EXPECT_EQ(f.model->selectedNote()->relativePath, "a.md");
    f.model->editing().selectByPath("d.md");
    // c.md is now the last note shown, and d.md the one shown before it.
    f.model->editing().selectByPath("c.md");
    // Unsaved text of c.md that must not be written (the note changed on disk meanwhile) is kept
    // aside as the program ends.
    f.model->editing().onEditorChange(*f.model->selectedNote(), "# c.md\n\ntyped\n", f.model->editing().editorReloadToken());
    ASSERT_TRUE(f.model->editing().isDirty());
    // Keeping the text aside succeeds here, and the next run's status reports it.
    ASSERT_TRUE(f.model->keepUnsavedText(false));

    // The next run.
    f.create();
    ASSERT_TRUE(f.openAndWait(f.vaultDir.path()));
    EXPECT_EQ(f.model->selectedNote()->relativePath, "c.md");
    EXPECT_TRUE(f.model->status().starts_with("Unsaved text of the last session was kept in ")) << f.model->status();

    // c.md gone: the note shown before it.
    fs::remove(f.vaultDir.path() / "c.md");
    f.create();
    ASSERT_TRUE(f.openAndWait(f.vaultDir.path()));
    EXPECT_EQ(f.model->selectedNote()->relativePath, "d.md");

    // A note asked for by its path.
    f.create();
    // A note asked for by its path wins over the note last shown.
    ASSERT_TRUE(f.openAndWait(f.vaultDir.path() / "b.md"));
    EXPECT_EQ(f.model->selectedNote()->relativePath, "b.md");
}

// 22 notes are used so the recent list overflows its cap of 20.
TEST(AppModelOpen, RecentNotesComeFirstWithoutRepeats) {
    ModelFixture f;
    for (int i = 0; i < 22; ++i) f.vaultDir.write("n" + std::to_string(i) + ".md", "note");
    ASSERT_TRUE(f.openAndWait(f.vaultDir.path()));
    EXPECT_EQ(f.model->navigation().recentPaths(), (std::vector<std::string>{"n0.md"}));
    f.model->editing().selectByPath("n1.md");
    // Selecting n0 again moves it to the front rather than adding it twice.
    f.model->editing().selectByPath("n0.md");
    EXPECT_EQ(f.model->navigation().recentPaths(), (std::vector<std::string>{"n0.md", "n1.md"}));
    // Selecting n1 through n21 gives 22 distinct notes, newest first n21 down to n0. The cap of 20
    // keeps n21 through n2, dropping n1 and n0.
    for (int i = 1; i < 22; ++i) f.model->editing().selectByPath("n" + std::to_string(i) + ".md");
    ASSERT_EQ(f.model->navigation().recentPaths().size(), 20u);
    EXPECT_EQ(f.model->navigation().recentPaths().front(), "n21.md");
    EXPECT_EQ(f.model->navigation().recentPaths().back(), "n2.md");
    f.create();
    ASSERT_TRUE(f.openAndWait(f.vaultDir / "n5.md"));
    // n5 was already in the list, so opening it only moves it to the front, and the size stays 20.
    EXPECT_EQ(f.model->navigation().recentPaths().size(), 20u) << "the lists are kept per vault across starts";
    EXPECT_EQ(f.model->navigation().recentPaths().front(), "n5.md");

    // A selection made while the same vault is read again is not lost when it is shown.
    f.model->open(f.vaultDir / "n7.md");
    f.model->editing().selectByPath("n6.md");
    ASSERT_TRUE(f.idle());
    EXPECT_EQ(f.model->navigation().recentPaths()[0], "n7.md");
    EXPECT_EQ(f.model->navigation().recentPaths()[1], "n6.md");
    EXPECT_EQ(f.model->navigation().recentPaths()[2], "n5.md");
}

// Notes written or removed by another program are picked up through the watched folder, without
// any call to the model.
TEST(AppModelReload, FollowsNotesAddedAndRemovedOnDisk) {
    ModelFixture f;
    f.vaultDir.write("a.md", "a");
    ASSERT_TRUE(f.openAndWait(f.vaultDir.path()));
    f.vaultDir.write("new/b.md", "[[a]]");
    ASSERT_TRUE(f.until([&] { return f.model->vault()->notes().size() == 2 && !f.model->isLoading(); }));
    EXPECT_EQ(f.model->status(), "2 notes");
    // The folder "new" is listed ahead of a.md, although 'a' sorts before 'n' by name.
    EXPECT_EQ(f.model->fileTree()[0].id, "new");
    // new/b.md links to a, the open note, so its backlinks grow to one without selecting it again.
    EXPECT_EQ(f.model->editing().backlinks().size(), 1u) << "the reader of the open note is rendered again";
    fs::remove_all(f.vaultDir / "new");
    ASSERT_TRUE(f.until([&] { return f.model->vault()->notes().size() == 1 && !f.model->isLoading(); }));
    EXPECT_EQ(f.model->editing().editorNoteNames(), (std::vector<std::string>{"a"}));
    EXPECT_TRUE(f.model->editing().backlinks().empty());
}

// A clean selected note deleted on disk gives way to the first note. A dirty one stays selected
// with its text, marked as changed on disk.
TEST(AppModelReload, SelectedNoteDeletedOutside) {
    struct Case {
        const char* name;
        bool dirty;
    };
    for (const Case& c : {Case{"clean: the first note", false}, Case{"dirty: kept with its text", true}}) {
        ModelFixture f;
        f.vaultDir.write("a.md", "a");
        f.vaultDir.write("b.md", "b");
        ASSERT_TRUE(f.openAndWait(f.vaultDir / "b.md")) << c.name;
        // Copied before the deletion, so it can still be compared once the vault no longer holds
        // b.md.
        Note b = *f.model->selectedNote();
        if (c.dirty) f.model->editing().onEditorChange(b, "b, edited");
        fs::remove(f.vaultDir / "b.md");
        ASSERT_TRUE(f.until([&] { return f.model->vault()->notes().size() == 1 && !f.model->isLoading(); })) << c.name;
        if (!c.dirty) {
            EXPECT_EQ(f.model->selectedNote()->relativePath, "a.md") << c.name;
            EXPECT_EQ(f.model->editing().editorContent(), "a") << c.name;
            EXPECT_FALSE(f.model->editing().fileChangedOnDisk()) << c.name;
            continue;
        }
        EXPECT_EQ(f.model->selectedNote(), b) << c.name;
        EXPECT_EQ(f.model->editing().liveContent(), "b, edited") << c.name;
        EXPECT_TRUE(f.model->editing().isDirty()) << c.name;
        EXPECT_TRUE(f.model->editing().fileChangedOnDisk()) << c.name;
    }
}

// Both ways out for a dirty note deleted on disk. Saving writes it back, and the vault holds two
// notes again. Reloading from disk drops the text and moves to a.md, and writes nothing.
TEST(AppModelReload, VanishedDirtyNoteCanBeSavedAgainOrLeft) {
    for (bool saveIt : {true, false}) {
        ModelFixture f;
        f.vaultDir.write("a.md", "a");
        f.vaultDir.write("b.md", "b");
        ASSERT_TRUE(f.openAndWait(f.vaultDir / "b.md"));
        Note b = *f.model->selectedNote();
        f.model->editing().onEditorChange(b, "b, edited");
        fs::remove(f.vaultDir / "b.md");
        ASSERT_TRUE(f.until([&] { return f.model->editing().fileChangedOnDisk() && !f.model->isLoading(); }));
        if (saveIt) {
            ASSERT_TRUE(f.model->editing().save(f.model->editing().liveContent()));
            EXPECT_EQ(f.vaultDir.read("b.md"), "b, edited");
            ASSERT_TRUE(f.until([&] { return f.model->vault()->notes().size() == 2 && !f.model->isLoading(); }));
            EXPECT_EQ(f.model->selectedNote(), b);
            EXPECT_FALSE(f.model->editing().fileChangedOnDisk());
        } else {
            f.model->editing().reloadEditorFromDisk();
            EXPECT_EQ(f.model->selectedNote()->relativePath, "a.md");
            EXPECT_EQ(f.model->editing().editorContent(), "a");
            EXPECT_FALSE(f.model->editing().isDirty());
            EXPECT_FALSE(fs::exists(f.vaultDir / "b.md"));
        }
    }
}

// 40 notes land in burst/, each tagged tag0, tag1 or tag2 by i % 3 and each linking to a. Running
// posted work after every write lets reloads overlap the writes.
TEST(AppModelReload, BurstOfOutsideWritesEndsConsistent) {
    ModelFixture f;
    f.vaultDir.write("a.md", "a");
    ASSERT_TRUE(f.openAndWait(f.vaultDir.path()));
    constexpr int kWrites = 40;
    bool overlapped = false;
    for (int i = 0; i < kWrites; ++i) {
        f.vaultDir.write("burst/n" + std::to_string(i) + ".md", "#tag" + std::to_string(i % 3) + " [[a]]");
        f.main.runPending();
        // A reload is running or not; at most one more waits behind it.
        if (f.model->reloadPending()) {
            EXPECT_TRUE(f.model->isLoading());
        }
        overlapped = overlapped || f.model->reloadPending();
    }
    ASSERT_TRUE(f.until([&] {
        return f.model->vault()->notes().size() == kWrites + 1 && !f.model->isLoading() && !f.model->reloadPending();
    }));
    ASSERT_TRUE(f.idle());
    // 40 burst notes plus a.md. The tree holds the burst folder and a.md, and a gains one backlink
    // from each burst note.
    EXPECT_EQ(f.model->status(), std::to_string(kWrites + 1) + " notes");
    ASSERT_EQ(f.model->fileTree().size(), 2u);
    EXPECT_EQ(f.model->fileTree()[0].children->size(), static_cast<std::size_t>(kWrites));
    EXPECT_EQ(f.model->editing().editorNoteNames().size(), static_cast<std::size_t>(kWrites + 1));
    EXPECT_EQ(f.model->editing().editorTags(), (std::vector<std::string>{"tag0", "tag1", "tag2"}));
    EXPECT_EQ(f.model->editing().backlinks().size(), static_cast<std::size_t>(kWrites));
    (void)overlapped;  // whether the burst overlapped a reload depends on timing; both end the same
}

// A reload started just before another vault is opened must not replace that vault once it
// finishes.
TEST(AppModelReload, AVaultOpenedMeanwhileWins) {
    ModelFixture f;
    f.vaultDir.write("a.md", "a");
    ASSERT_TRUE(f.openAndWait(f.vaultDir.path()));
    welmora::testing::TempDir other;
    other.write("x.md", "x");
    f.model->reload();
    f.model->open(other.path());
    ASSERT_TRUE(f.idle());
    EXPECT_EQ(f.model->vault()->root(), other.path());
    EXPECT_EQ(f.model->selectedNote()->relativePath, "x.md");
    // The previous folder is no longer watched.
    f.vaultDir.write("b.md", "b");
    other.write("y.md", "y");
    ASSERT_TRUE(f.until([&] { return f.model->vault()->notes().size() == 2 && !f.model->isLoading(); }));
    EXPECT_EQ(f.model->vault()->root(), other.path());
}

// The model is destroyed once in the middle of an open, and once with a reload and a file change
// under way.
TEST(AppModelLiveness, NothingRunsAfterTheModelIsGone) {
    for (bool whileOpening : {true, false}) {
        ModelFixture f;
        f.vaultDir.write("a.md", "a");
        if (whileOpening) {
            f.model->open(f.vaultDir.path());
        } else {
            ASSERT_TRUE(f.openAndWait(f.vaultDir.path()));
            f.model->reload();
            f.vaultDir.write("b.md", "b");
        }
        f.subscription.cancel();
        f.model.reset();
        // Whatever was posted finds the model gone and does nothing (the address sanitizer
        // catches any touch of the freed model).
        f.main.runPending();
        // Work posted before the destruction runs, finds the model gone and posts nothing further,
        // so the queue ends empty.
        EXPECT_EQ(f.main.size(), 0u);
    }
}

// Observers hear each change after it takes effect, only when a value really changes, and never
// after their subscription ends.
TEST(AppModelObserve, ReportsChangesUntilTheSubscriptionEnds) {
    ModelFixture f;
    f.vaultDir.write("a.md", "a");
    ASSERT_TRUE(f.openAndWait(f.vaultDir.path()));
    using Change = EditingSession::Change;
    std::vector<Change> seen;
    {
        Subscription s = f.model->editing().observe([&](Change change) {
            // Called after the change: the new value is visible.
            if (change == Change::isDirty) {
                EXPECT_TRUE(f.model->editing().isDirty());
            }
            seen.push_back(change);
        });
        f.model->editing().onEditorChange(*f.model->selectedNote(), "a2");
        // "a2" makes the note dirty and changes its counts, so each is reported once, in that
        // order.
        EXPECT_EQ(seen, (std::vector<Change>{Change::isDirty, Change::stats}));
        f.model->editing().onEditorChange(*f.model->selectedNote(), "a3");
        EXPECT_EQ(seen.size(), 2u) << "still dirty and the same counts: nothing changed";
    }
    // Going back to the saved text changes the dirty flag, but the subscription has already ended,
    // so nothing is recorded.
    f.model->editing().onEditorChange(*f.model->selectedNote(), "a");
    EXPECT_EQ(seen.size(), 2u);
}

// runUntil checks the condition between tasks and stops as soon as it holds. runPending returns
// how many tasks it ran.
TEST(ManualMainQueue, RunsUntilDoneOrTheDeadline) {
    ManualMainQueue main;
    std::vector<int> ran;
    for (int i = 0; i < 3; ++i) main.post([&, i] { ran.push_back(i); });
    EXPECT_TRUE(main.runUntil([&] { return ran.size() == 2; }, welmora::testing::kPatience));
    EXPECT_EQ(main.size(), 1u) << "nothing runs once the condition holds";
    EXPECT_EQ(main.runPending(), 1u);
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));

    // Work that always posts more work: the deadline still ends the wait.
    std::function<void()> again = [&] { main.post(again); };
    main.post(again);
    // A zero deadline still returns, and returns false, although every task posts another.
    EXPECT_FALSE(main.runUntil([] { return false; }, std::chrono::milliseconds(0)));
}

// Jobs run one at a time in posting order, and a throwing job does not end the worker. At stop,
// only jobs posted as kept still run.
TEST(SerialWorker, RunsJobsInOrderAndKeepsOnlyTheKeptOnesAtStop) {
    std::vector<int> order;
    std::atomic<int> done = 0;
    ManualMainQueue main;
    std::vector<std::string> writes;
    {
        SerialWorker worker;
        for (int i = 0; i < 20; ++i) worker.post([&, i] {
            order.push_back(i);
            ++done;
        });
        worker.post([] { throw std::runtime_error("one job fails"); });
        worker.post([&] {
            ++done;
            main.post([] {});
        });
        // 21 means all twenty numbered jobs and the one after the throwing job ran; that last job
        // also posts to the main queue so the wait wakes.
        ASSERT_TRUE(main.runUntil([&] { return done == 21; }, welmora::testing::kPatience));

        // The worker stops while three jobs wait: a job that is held until they are queued stops it.
        std::promise<void> queued;
        // The stopping job waits until the three jobs behind it are queued, so the stop finds them
        // waiting. It drops the plain one and runs both kept ones in order.
        worker.post([&, ready = queued.get_future().share()] {
            ready.wait();
            worker.stop();
        });
        worker.post([&] { writes.push_back("plain"); });
        worker.postKept([&] { writes.push_back("kept 1"); });
        worker.postKept([&] { writes.push_back("kept 2"); });
        queued.set_value();
        worker.stop();  // joins
        EXPECT_EQ(writes, (std::vector<std::string>{"kept 1", "kept 2"}));
        // After stop, a plain post never runs, since done stays 21. A kept post still runs by the
        // time the worker is gone.
        worker.post([&] { ++done; });
        worker.postKept([&] { writes.push_back("after stop"); });
    }
    EXPECT_EQ(done, 21);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
    EXPECT_EQ(writes, (std::vector<std::string>{"kept 1", "kept 2", "after stop"}));
}

}  // namespace
