// The open note's publishing marks: its "published" and "enhance" frontmatter keys, written
// into the note and read back, and a failed save that leaves everything as it was.
#include "model_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace welmora;
using welmora::testing::ModelFixture;
namespace fs = std::filesystem;

std::string frontmatterOf(const std::string& text) {
    auto parsed = Frontmatter::parse(text);
    return parsed.frontmatter ? parsed.frontmatter->raw : "<none>";
}

// Each case writes sub/n.md, opens the vault, selects the note, may type unsaved text, and runs
// its action; then the file, the marks read back, and the editor and live content must all agree,
// with nothing dirty and the editor reloaded.
TEST(PublishMarks, WriteTheFrontmatterAndReadItBack) {
    struct Case {
        const char* name;
        std::string text;                        // of sub/n.md
        std::optional<std::string> unsaved;      // typed in the editor first
        std::function<void(AppModel&)> run;
        std::string frontmatter;                 // of the file afterwards
        // The published mark the model reports afterwards.
        bool published;
        EnhanceMode mode;
        std::string body;                        // kept in the file
    };
    auto toggle = [](AppModel& m) { m.publishing().togglePublished(); };
    // Builds an action setting the given mode; e is captured by value so each case's action keeps
    // its own mode.
    auto mode = [](EnhanceMode e) { return [e](AppModel& m) { m.publishing().setEnhanceMode(e); }; };
    // Worked cases: "published: yes" reads as published and toggles to "false"; structure writes
    // "enhance: true", off writes "enhance: false" rather than removing the key; an unindented
    // continuing list is replaced whole by "published: true".
    const Case cases[] = {
        {"toggle without frontmatter", "# N\n", std::nullopt, toggle, "published: true", true, EnhanceMode::off, "# N\n"},
        {"toggle twice", "# N\n", std::nullopt, [](AppModel& m) { m.publishing().togglePublished(); m.publishing().togglePublished(); },
         "published: false", false, EnhanceMode::off, "# N\n"},
        {"toggle keeps other keys", "---\ntitle: T\n---\n# N\n", std::nullopt, toggle, "title: T\npublished: true",
         true, EnhanceMode::off, "# N\n"},
        {"toggle a published note", "---\npublished: yes\n---\n# N\n", std::nullopt, toggle, "published: false",
         false, EnhanceMode::off, "# N\n"},
        {"toggle takes the unsaved text", "# N\n", "# N edited\n", toggle, "published: true", true,
         EnhanceMode::off, "# N edited\n"},
        {"toggle after a save takes the saved text", "# N\n", "# N saved\n",
         [](AppModel& m) {
             // On failure, ASSERT_TRUE returns only from this lambda, so the checks after run
             // still execute and report as well.
             ASSERT_TRUE(m.editing().save(m.editing().liveContent()));
             m.publishing().togglePublished();
         },
         "published: true", true, EnhanceMode::off, "# N saved\n"},
        {"enhance after a save takes the saved text", "# N\n", "# N saved\n",
         [](AppModel& m) {
             // The save makes the typed text the file's, so the enhance key is written into the
             // saved text.
             ASSERT_TRUE(m.editing().save(m.editing().liveContent()));
             m.publishing().setEnhanceMode(EnhanceMode::ai);
         },
         "enhance: ai", false, EnhanceMode::ai, "# N saved\n"},
        {"toggle a list going on unindented", "---\npublished: [a,\nb]\n---\n# N\n", std::nullopt, toggle,
         "published: true", true, EnhanceMode::off, "# N\n"},
        {"enhance ai", "# N\n", std::nullopt, mode(EnhanceMode::ai), "enhance: ai", false, EnhanceMode::ai, "# N\n"},
        {"enhance structure", "---\npublished: true\n---\n# N\n", std::nullopt, mode(EnhanceMode::structure),
         "published: true\nenhance: true", true, EnhanceMode::structure, "# N\n"},
        {"enhance off", "---\nenhance: ai\n---\n# N\n", std::nullopt, mode(EnhanceMode::off), "enhance: false",
         false, EnhanceMode::off, "# N\n"},
    };
    // A fresh fixture per case, so no file, selection or model state carries from one case to the
    // next.
    for (const auto& c : cases) {
        ModelFixture f;
        f.vaultDir.write("sub/n.md", c.text);
        ASSERT_TRUE(f.openAndWait(f.vaultDir.path())) << c.name;
        const Note note = f.note("sub/n.md");
        f.model->editing().select(note);
        // Typing makes the editor dirty; the mark must then be written into the typed text, not
        // the text on disk.
        if (c.unsaved) f.model->editing().onEditorChange(note, *c.unsaved);
        // Taken before the action; the final check requires it to grow, showing that the editor
        // reloaded the rewritten file.
        const auto token = f.model->editing().editorReloadToken();
        c.run(*f.model);
        // Read from disk, so the checks compare the model against what was really written.
        const std::string file = f.vaultDir.read("sub/n.md");
        EXPECT_EQ(frontmatterOf(file), c.frontmatter) << c.name;
        // Only the tail is compared, so the exact separator lines around the frontmatter are not
        // part of the expectation.
        EXPECT_TRUE(file.ends_with(c.body)) << c.name << ": " << file;
        EXPECT_EQ(f.model->publishing().isCurrentNotePublished(), c.published) << c.name;
        EXPECT_EQ(f.model->publishing().currentEnhanceMode(), c.mode) << c.name;
        EXPECT_EQ(f.model->editing().editorContent(), file) << c.name;
        EXPECT_EQ(f.model->editing().liveContent(), file) << c.name;
        EXPECT_FALSE(f.model->editing().isDirty()) << c.name;
        EXPECT_GT(f.model->editing().editorReloadToken(), token) << c.name;
    }
}

// Each notePublished report records the mark as read at the moment of the report, so the test sees
// both how often it is heard and what it says.
TEST(PublishMarks, TheStoreReportsEachChangeOfThePublishedMark) {
    ModelFixture f;
    f.vaultDir.write("a.md", "# A\n");
    f.vaultDir.write("b.md", "---\npublished: true\n---\n# B\n");
    ASSERT_TRUE(f.openAndWait(f.vaultDir.path()));
    f.model->editing().select(f.note("a.md"));
    std::vector<bool> heard;  // the mark as each report of it found it
    Subscription watch = f.model->publishing().observe([&](PublishingStore::Change change) {
        if (change == PublishingStore::Change::notePublished) heard.push_back(f.model->publishing().isCurrentNotePublished());
    });
    // The steps run in order on one model: b.md reports true once, the toggle reports false, the
    // enhance key reports nothing, and returning to a.md reports nothing because the mark is
    // already false.
    const struct {
        const char* name;
        std::function<void()> run;
        std::vector<bool> heard;
    } steps[] = {
        {"a published note is selected", [&] { f.model->editing().select(f.note("b.md")); }, {true}},
        {"its mark is flipped", [&] { f.model->publishing().togglePublished(); }, {false}},
        {"the enhance key changes nothing of it", [&] { f.model->publishing().setEnhanceMode(EnhanceMode::ai); }, {}},
        {"an unpublished note is selected again", [&] { f.model->editing().select(f.note("a.md")); }, {}},
    };
    for (const auto& step : steps) {
        // Cleared before each step, so every step is judged on its own reports alone.
        heard.clear();
        step.run();
        EXPECT_EQ(heard, step.heard) << step.name;
    }
}

// Both actions run twice: once with the note selected but unwritable, and once with nothing
// selected at all.
TEST(PublishMarks, NothingChangesWhenTheSaveFailsOrNothingIsSelected) {
    struct Case {
        const char* name;
        std::function<void(AppModel&)> run;
    };
    const Case cases[] = {
        {"toggle", [](AppModel& m) { m.publishing().togglePublished(); }},
        {"enhance", [](AppModel& m) { m.publishing().setEnhanceMode(EnhanceMode::ai); }},
    };
    for (const auto& c : cases) {
        for (bool select : {true, false}) {
            ModelFixture f;
            f.vaultDir.write("sub/n.md", "# N\n");
            ASSERT_TRUE(f.openAndWait(f.vaultDir.path())) << c.name;
            f.model->editing().select(f.note("sub/n.md"));
            if (select) {
                // The note's folder becomes a file: nothing can be written there, whoever runs the test.
                fs::remove_all(f.vaultDir.path() / "sub");
                // Writes a plain file at the folder's path, so the note's path can no longer be
                // written.
                std::ofstream(f.vaultDir.path() / "sub") << "not a folder";
            } else {
                f.model->editing().select(std::nullopt);
            }
            // Snapshots of editor text, reload token and status, compared after the action to show
            // that nothing moved.
            const std::string editor = f.model->editing().editorContent();
            const auto token = f.model->editing().editorReloadToken();
            const std::string status = f.model->status();
            c.run(*f.model);
            // The note has no frontmatter, so after a failed write the marks must still read
            // unpublished and off, as they also do with nothing selected.
            EXPECT_FALSE(f.model->publishing().isCurrentNotePublished()) << c.name << select;
            EXPECT_EQ(f.model->publishing().currentEnhanceMode(), EnhanceMode::off) << c.name << select;
            EXPECT_EQ(f.model->editing().editorContent(), editor) << c.name << select;
            EXPECT_EQ(f.model->editing().editorReloadToken(), token) << c.name << select;
            // Only a failed write sets a status, beginning "Save failed: "; with nothing selected
            // the status stays exactly as it was.
            if (select)
                EXPECT_TRUE(f.model->status().starts_with("Save failed: ")) << c.name << ": " << f.model->status();
            else
                EXPECT_EQ(f.model->status(), status) << c.name;
        }
    }
}

// Both actions must leave the file, the editor and its reload token untouched, keep both marks at
// their defaults, and report a failed save even though the folder is writable.
TEST(PublishMarks, ABlockThatWouldBreakIsLeftAsItWas) {
    // The line rules cannot place the key in this flow mapping without breaking the block.
    const std::string text = "---\n{title: T,\npublished: [a,\nb]}\n---\n# N\n";
    // true runs the toggle, false sets the enhance mode to ai; each pass uses its own fresh
    // fixture.
    for (bool toggle : {true, false}) {
        ModelFixture f;
        f.vaultDir.write("sub/n.md", text);
        ASSERT_TRUE(f.openAndWait(f.vaultDir.path()));
        f.model->editing().select(f.note("sub/n.md"));
        const auto token = f.model->editing().editorReloadToken();
        if (toggle)
            f.model->publishing().togglePublished();
        else
            f.model->publishing().setEnhanceMode(EnhanceMode::ai);
        EXPECT_EQ(f.vaultDir.read("sub/n.md"), text) << toggle;
        EXPECT_EQ(f.model->editing().editorContent(), text) << toggle;
        EXPECT_EQ(f.model->editing().editorReloadToken(), token) << toggle;
        EXPECT_FALSE(f.model->publishing().isCurrentNotePublished()) << toggle;
        EXPECT_EQ(f.model->publishing().currentEnhanceMode(), EnhanceMode::off) << toggle;
        EXPECT_TRUE(f.model->status().starts_with("Save failed: ")) << toggle << ": " << f.model->status();
    }
}

}  // namespace
