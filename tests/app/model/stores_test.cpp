// The preferences the model reads and writes: appearance, sidebar lists, the server port, the
// onboarding flag; and where the example vault goes.
#include "app/model/appearance_store.hpp"
#include "app/model/documents_folder.hpp"
#include "app/model/sidebar_store.hpp"
#include "model_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace welmora;
using welmora::testing::ModelFixture;
using welmora::testing::TempDir;
namespace fs = std::filesystem;

// Each case stores a text, or nothing, under "appearance". Anything short of a complete appearance
// with a known theme falls back to the defaults as a whole, never in part. For example, "missing
// measure" lacks one of the five fields and loads as defaultAppearance().
TEST(AppearanceStore, LoadsOnlyACompleteAppearance) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;  // the text under "appearance"
        bool expectStored;
    };
    // The complete text uses theme sepia and measure 44. These are the two fields checked when a
    // case expects the stored text to load.
    const std::string complete = R"({"theme":"sepia","font":"serif","fontSize":20,"lineHeight":1.5,"measure":44})";
    const Case cases[] = {
        {"nothing stored", std::nullopt, false},
        {"complete", complete, true},
        {"missing measure", R"({"theme":"sepia","font":"serif","fontSize":20,"lineHeight":1.5})", false},
        {"unknown theme", R"({"theme":"neon","font":"serif","fontSize":20,"lineHeight":1.5,"measure":44})", false},
        {"not JSON", "theme=sepia", false},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh folder and preferences file, so nothing stored by one case is
        // seen by the next.
        TempDir dir;
        Preferences preferences(dir / "preferences.json");
        if (c.stored) preferences.setString("appearance", *c.stored);
        Appearance loaded = AppearanceStore::load(preferences);
        if (c.expectStored) {
            EXPECT_EQ(loaded.theme, Appearance::Theme::sepia) << c.name;
            EXPECT_EQ(loaded.measure, 44) << c.name;
        } else {
            EXPECT_EQ(loaded, Appearance::defaultAppearance()) << c.name;
        }
    }
}

// Saving stores the appearance as a string under "appearance". Loading it back gives an Appearance
// equal to the saved one, here with theme dark and font size 19.
TEST(AppearanceStore, SavedAppearanceReadsBackAsText) {
    TempDir dir;
    Preferences preferences(dir / "preferences.json");
    Appearance a;
    a.theme = Appearance::Theme::dark;
    a.fontSize = 19;
    AppearanceStore::save(preferences, a);
    EXPECT_TRUE(preferences.string("appearance"));
    EXPECT_EQ(AppearanceStore::load(preferences), a);
}

// The sidebar state loads only when both "pinned" and "recent" are lists of text. A missing list,
// a number among the paths or non-JSON text gives the empty state, not the valid part.
TEST(SidebarStore, LoadsBothListsOrNeither) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        SidebarStore::State expected;
    };
    const Case cases[] = {
        {"nothing stored", std::nullopt, {}},
        {"both lists", R"({"pinned":["a.md"],"recent":["b.md","a.md"]})", {{"a.md"}, {"b.md", "a.md"}}},
        {"recent missing drops the pins too", R"({"pinned":["a.md"]})", {}},
        {"an element that is not text", R"({"pinned":["a.md",3],"recent":[]})", {}},
        {"not JSON", "pinned", {}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        Preferences preferences(dir / "preferences.json");
        // Load is asked with "v1", and the stored key is "sidebar." followed by that suffix, so
        // the suffix picks which key is read.
        if (c.stored) preferences.setString("sidebar.v1", *c.stored);
        EXPECT_EQ(SidebarStore::load(preferences, "v1"), c.expected) << c.name;
    }
    TempDir dir;
    Preferences preferences(dir / "preferences.json");
    // Saving under "v2" writes the key "sidebar.v2". The round trip and that key's presence are
    // both checked.
    SidebarStore::save(preferences, {{"p.md"}, {"r.md"}}, "v2");
    EXPECT_EQ(SidebarStore::load(preferences, "v2"), (SidebarStore::State{{"p.md"}, {"r.md"}}));
    EXPECT_TRUE(preferences.string("sidebar.v2"));
}

// XDG_DOCUMENTS_DIR is taken only when it is an absolute path. Otherwise the folder is HOME
// followed by "Documents", so HOME /home/u gives /home/u/Documents.
TEST(DocumentsFolder, PrefersTheXdgFolderThenHome) {
    struct Case {
        const char* name;
        std::map<std::string, std::string, std::less<>> variables;
        fs::path expected;
    };
    const Case cases[] = {
        {"XDG documents folder", {{"XDG_DOCUMENTS_DIR", "/data/docs"}, {"HOME", "/home/u"}}, "/data/docs"},
        {"relative XDG folder is ignored", {{"XDG_DOCUMENTS_DIR", "docs"}, {"HOME", "/home/u"}}, "/home/u/Documents"},
        {"home", {{"HOME", "/home/u"}}, "/home/u/Documents"},
    };
    for (const auto& c : cases) EXPECT_EQ(documentsFolder(fixedEnvironment(c.variables)), c.expected) << c.name;
}

// Each case changes the preferences before f.create(), so the model built there reads them. Only
// an integer is taken as the port. The text "8123" is ignored like a missing value, and 51234 is
// used.
TEST(AppModelPreferences, ServerPortIsTakenOnlyFromANumber) {
    struct Case {
        const char* name;
        std::function<void(Preferences&)> store;
        std::int64_t expected;
    };
    const Case cases[] = {
        {"nothing stored", [](Preferences& p) { p.remove("serverPort"); }, 51234},
        {"a number", [](Preferences& p) { p.setInteger("serverPort", 8123); }, 8123},
        {"a text", [](Preferences& p) { p.setString("serverPort", "8123"); }, 51234},
    };
    for (const auto& c : cases) {
        ModelFixture f;
        auto preferences = f.preferences();
        c.store(preferences);
        f.create();
        EXPECT_EQ(f.model->server().port(), c.expected) << c.name;
    }
}

// Opening a vault hides onboarding and reports that change exactly once. The flag is stored as
// "welmora.hasSeenOnboarding", so a model created afterwards starts with onboarding hidden.
// Calling finishOnboarding then reports nothing.
TEST(AppModelPreferences, OnboardingShowsUntilAVaultHasBeenOpened) {
    ModelFixture f;
    EXPECT_TRUE(f.model->showOnboarding());
    f.vaultDir.write("a.md", "# A\n");
    ASSERT_TRUE(f.openAndWait(f.vaultDir.path()));
    EXPECT_FALSE(f.model->showOnboarding());
    EXPECT_EQ(f.count(Field::showOnboarding), 1u);
    f.create();  // the next start; the model before it has written what it had to write
    EXPECT_EQ(f.preferences().boolean("welmora.hasSeenOnboarding"), true);
    EXPECT_FALSE(f.model->showOnboarding());
    f.model->finishOnboarding();
    EXPECT_EQ(f.count(Field::showOnboarding), 0u) << "already hidden: no change to report";
}

// The stored appearance is read when the model is created. setAppearance stores the change, so
// after the second create both the preferences and the new model give font size 21.
TEST(AppModelPreferences, AppearanceIsReadAtStartAndStoredOnChange) {
    ModelFixture f;
    auto preferences = f.preferences();
    preferences.setString("appearance", R"({"theme":"dark","font":"mono","fontSize":15,"lineHeight":1.4,"measure":30})");
    f.create();
    EXPECT_EQ(f.model->appearance().appearance().theme, Appearance::Theme::dark);
    Appearance bigger = f.model->appearance().appearance();
    bigger.fontSize = 21;
    f.model->appearance().setAppearance(bigger);
    f.create();
    EXPECT_EQ(AppearanceStore::load(f.preferences()).fontSize, 21);
    EXPECT_EQ(f.model->appearance().appearance(), bigger);
}

TEST(AppearanceStore, ItsObserversHearItsChangesWhenTheModelsOperationEnds) {
    ModelFixture f;
    f.vaultDir.write("a.md", "# A\n");
    ASSERT_TRUE(f.openAndWait(f.vaultDir.path()));
    bool editorReloadHeard = false;
    // This observer only records whether the editor's reload token has been announced yet. The
    // appearance observer copies that flag when it fires, which reveals the order of the two
    // notices.
    Subscription editing = f.model->editing().observe([&](EditingSession::Change change) {
        if (change == EditingSession::Change::editorReloadToken) editorReloadHeard = true;
    });
    int heard = 0;
    std::optional<bool> editorHeardFirst;
    Subscription appearance = f.model->appearance().observe([&](AppearanceStore::Change) {
        ++heard;
        editorHeardFirst = editorReloadHeard;
    });

    // The change runs as one operation of the model: its observers hear of it with the editor
    // page drawn for it already announced, and once.
    Appearance bigger = f.model->appearance().appearance();
    bigger.fontSize += 2;
    f.model->appearance().setAppearance(bigger);
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(editorHeardFirst, true) << "the appearance was heard before the editor page that goes with it";
    // Setting an appearance equal to the current one sends no change, so the count stays at one.
    f.model->appearance().setAppearance(bigger);
    EXPECT_EQ(heard, 1) << "the same appearance changes nothing";
}

// The vault takes the first name in the sequence "Welmora Example", "Welmora Example 2", "Welmora
// Example 3"… that nothing in Documents already uses. An entry ending in "/" in present is created
// as a file rather than a folder, and a file blocks its name just as a folder does.
TEST(ExampleVault, TakesTheFirstFreeName) {
    struct Case {
        const char* name;
        std::vector<std::string> present;
        std::string expected;
    };
    const Case cases[] = {
        {"none present", {}, "Welmora Example"},
        {"the first taken", {"Welmora Example"}, "Welmora Example 2"},
        {"the first two taken", {"Welmora Example", "Welmora Example 2"}, "Welmora Example 3"},
        {"a file takes a name too", {"Welmora Example", "Welmora Example 2", "Welmora Example 3/"}, "Welmora Example 4"},
    };
    for (const auto& c : cases) {
        ModelFixture f;
        fs::create_directories(f.documents());
        for (const auto& name : c.present) {
            if (name.ends_with('/')) {
                // The trailing slash is dropped to get the file's name.
                std::ofstream(f.documents() / name.substr(0, name.size() - 1)) << "x";
            } else {
                fs::create_directories(f.documents() / name);
            }
        }
        f.model->openExampleVault();
        // The checks wait until the fixture reports idle, so the vault and status read afterwards
        // are final.
        ASSERT_TRUE(f.idle()) << c.name;
        fs::path expected = f.documents() / c.expected;
        ASSERT_TRUE(f.model->vault()) << c.name;
        EXPECT_EQ(f.model->vault()->root(), expected) << c.name;
        // The status names the chosen folder. For example, with two names taken it ends in
        // ".../Welmora Example 3".
        EXPECT_EQ(f.model->status(), "Opened the Welmora example — " + expected.string()) << c.name;
        // The created vault must contain notes; an empty folder opened under the right name would
        // fail here.
        EXPECT_FALSE(f.model->vault()->notes().empty()) << c.name;
    }
}

// With Documents being a file, creating the vault fails. No vault opens, the status gives the
// prefix followed by a reason, and onboarding still ends.
TEST(ExampleVault, AFailureIsReportedAndFinishesOnboarding) {
    ModelFixture f;
    // The Documents folder is a file: nothing can be created below it.
    std::ofstream(f.documents()) << "x";
    f.model->openExampleVault();
    ASSERT_TRUE(f.idle());
    EXPECT_FALSE(f.model->vault());
    EXPECT_TRUE(f.model->status().starts_with("Couldn't create the example vault: ")) << f.model->status();
    // The status must be longer than its prefix, so some reason text follows it.
    EXPECT_GT(f.model->status().size(), std::string("Couldn't create the example vault: ").size());
    EXPECT_FALSE(f.model->showOnboarding());
}

}  // namespace
