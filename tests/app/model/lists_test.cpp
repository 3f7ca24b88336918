// The lists the sidebar and the inspector show: pins, recents, search, tags, related notes,
// unresolved links and unlinked mentions, with the AI filter and the linking of mentions.
#include "app/model/sidebar_store.hpp"
#include "kit/ai/llm_config.hpp"
#include "kit/support/text.hpp"
#include "model_fixture.hpp"
#include "service_fixture.hpp"
#include "support/descriptor_shortage.hpp"
#include "support/fake_model_server.hpp"
#include "support/scoped_environment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>

namespace {

using namespace welmora;
using welmora::testing::FakeModelServer;
using welmora::testing::ModelFixture;
using welmora::testing::ScopedEnvironment;
using welmora::testing::ServiceFixture;
using welmora::testing::TempDir;
namespace fs = std::filesystem;

std::vector<std::string> paths(const std::vector<Note>& notes) {
    std::vector<std::string> out;
    for (const Note& note : notes) out.push_back(note.relativePath);
    return out;
}

std::vector<std::string> names(const std::vector<Mention>& mentions) {
    std::vector<std::string> out;
    for (const Mention& mention : mentions) out.push_back(mention.name);
    return out;
}

// "n01.md" … for numbered notes.
std::string numbered(int i) { return (i < 10 ? "n0" : "n") + std::to_string(i) + ".md"; }

// ---- recents and pins ----

TEST(RecentNotes, NewestFirstWithoutRepeatsAtMostTwenty) {
    struct Case {
        const char* name;
        int notes;                      // n01.md … ; opening selects n01.md
        std::vector<int> selections;    // selected after opening
        std::vector<int> expected;
    };
    std::vector<int> twentyOne, newestTwenty;
    for (int i = 2; i <= 21; ++i) twentyOne.push_back(i);
    for (int i = 21; i >= 2; --i) newestTwenty.push_back(i);
    const Case cases[] = {
        {"A, B, A", 2, {2, 1}, {1, 2}},
        {"21 distinct selections keep the 20 newest", 21, twentyOne, newestTwenty},
    };
    for (const auto& c : cases) {
        ModelFixture f;
        for (int i = 1; i <= c.notes; ++i) f.vaultDir.write(numbered(i), "# note\n");
        ASSERT_TRUE(f.openAndWait(f.vaultDir.path())) << c.name;
        for (int i : c.selections) f.model->editing().select(f.note(numbered(i)));
        std::vector<std::string> expected;
        for (int i : c.expected) expected.push_back(numbered(i));
        EXPECT_EQ(f.model->navigation().recentPaths(), expected) << c.name;
        // The preferences are written on the model's worker.
        f.until([&] { return SidebarStore::load(f.preferences(), f.model->vaultID()).recent == expected; });
        EXPECT_EQ(SidebarStore::load(f.preferences(), f.model->vaultID()).recent, expected) << c.name;
    }
}

TEST(RecentNotes, ShowTwelveOthersCutBeforeMissingOnesAreSkipped) {
    ModelFixture f;
    for (int i = 1; i <= 13; ++i) f.vaultDir.write(numbered(i), "# note\n");
    ASSERT_TRUE(f.openAndWait(f.vaultDir.path()));
    for (int i = 2; i <= 13; ++i) f.model->editing().select(f.note(numbered(i)));
    ASSERT_EQ(f.model->navigation().recentPaths().size(), 13u);

    std::vector<std::string> expected;
    for (int i = 12; i >= 1; --i) expected.push_back(numbered(i));
    EXPECT_EQ(paths(f.model->navigation().recentNotes()), expected) << "the open note n13 is not shown";

    // A note removed outside stays in the stored list; it is skipped after the cut to twelve,
    // so only eleven show although an older path (none here) could have filled the gap.
    fs::remove(f.vaultDir / numbered(5));
    ASSERT_TRUE(f.until([&] { return f.model->vault()->note(numbered(5)) == nullptr && !f.model->isLoading(); }));
    std::erase(expected, numbered(5));
    EXPECT_EQ(paths(f.model->navigation().recentNotes()), expected);
    EXPECT_EQ(f.model->navigation().recentPaths().size(), 13u);

    ModelFixture none;
    EXPECT_TRUE(none.model->navigation().recentNotes().empty());
    EXPECT_TRUE(none.model->navigation().pinnedNotes().empty());
}

TEST(PinnedNotes, ToggleKeepsPinOrderAndBelongsToTheVault) {
    ModelFixture f;
    f.vaultDir.write("a.md", "# A\n");
    f.vaultDir.write("b.md", "# B\n");
    f.vaultDir.write("c.md", "# C\n");
    TempDir other;
    other.write("x.md", "# X\n");
    ASSERT_TRUE(f.openAndWait(f.vaultDir.path()));
    const std::string vaultID = f.model->vaultID();

    f.model->navigation().togglePin(f.note("c.md"));
    f.model->navigation().togglePin(f.note("a.md"));
    f.model->navigation().togglePin(f.note("b.md"));
    f.model->navigation().togglePin(f.note("b.md"));  // pinned, then toggled again: unpinned
    EXPECT_EQ(f.model->navigation().pinnedPaths(), (std::vector<std::string>{"c.md", "a.md"}));
    EXPECT_EQ(paths(f.model->navigation().pinnedNotes()), (std::vector<std::string>{"c.md", "a.md"}));
    // The lists are stored on the worker, one write per change and in order, so the pins pass
    // through {c, a} before b's pin and its removal land. A selection stores them once more: once
    // that last write shows, every earlier one is in.
    f.model->editing().select(f.note("b.md"));
    ASSERT_TRUE(f.eventually([&] { return std::ranges::count(SidebarStore::load(f.preferences(), vaultID).recent, std::string("b.md")) == 1; }));
    EXPECT_EQ(SidebarStore::load(f.preferences(), vaultID).pinned, (std::vector<std::string>{"c.md", "a.md"}));

    // A pinned note that is gone is skipped but stays stored.
    fs::remove(f.vaultDir / "c.md");
    ASSERT_TRUE(f.until([&] { return f.model->vault()->note("c.md") == nullptr && !f.model->isLoading(); }));
    EXPECT_EQ(paths(f.model->navigation().pinnedNotes()), (std::vector<std::string>{"a.md"}));
    EXPECT_EQ(f.model->navigation().pinnedPaths(), (std::vector<std::string>{"c.md", "a.md"}));

    // Another vault has lists of its own; the first one's come back at the next start.
    ASSERT_TRUE(f.openAndWait(other.path()));
    EXPECT_TRUE(f.model->navigation().pinnedPaths().empty());
    EXPECT_EQ(f.model->navigation().recentPaths(), (std::vector<std::string>{"x.md"}));
    f.create();
    ASSERT_TRUE(f.openAndWait(f.vaultDir.path()));
    EXPECT_EQ(f.model->navigation().pinnedPaths(), (std::vector<std::string>{"c.md", "a.md"}));
}

// A pin goes through the same queued write as the recent list: opening the same folder again,
// or the next start, still shows it.
TEST(PinnedNotes, APinOutlastsOpeningTheVaultAgainAndARestart) {
    ModelFixture f;
    f.vaultDir.write("a.md", "# A\n");
    f.vaultDir.write("c.md", "# C\n");
    ASSERT_TRUE(f.openAndWait(f.vaultDir.path()));
    f.model->navigation().togglePin(f.note("c.md"));
    ASSERT_TRUE(f.openAndWait(f.vaultDir.path()));
    EXPECT_EQ(f.model->navigation().pinnedPaths(), std::vector<std::string>{"c.md"});
    f.model->editing().select(f.note("c.md"));  // stores the lists again
    f.create();
    ASSERT_TRUE(f.openAndWait(f.vaultDir.path()));
    EXPECT_EQ(f.model->navigation().pinnedPaths(), std::vector<std::string>{"c.md"});
}

TEST(NavigationStoreInModel, TheListsObserversHearTheirChangesWhenTheModelsOperationEnds) {
    using Change = NavigationStore::Change;
    ModelFixture f;
    f.vaultDir.write("a.md", "Plans for Beta.\n");
    f.vaultDir.write("Beta.md", "# Beta\n");
    ASSERT_TRUE(f.model->showOnboarding());
    // What an observer of the lists alone sees of the rest of the model when it hears a change.
    struct Heard {
        Change change;
        std::string selected;
        std::string editorContent;
        bool showOnboarding;
    };
    std::vector<Heard> heard;
    Subscription subscription = f.model->navigation().observe([&](Change change) {
        heard.push_back({change, f.model->selectedNote() ? f.model->selectedNote()->relativePath : "",
                         f.model->editing().editorContent(), f.model->showOnboarding()});
    });
    const auto count = [&](Change change) {
        return std::count_if(heard.begin(), heard.end(), [&](const Heard& h) { return h.change == change; });
    };

    ASSERT_TRUE(f.openAndWait(f.vaultDir.path()));
    const std::string selected = f.model->selectedNote()->relativePath;
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(count(Change::recentPaths), 1) << "the stored lists and the opened note in one delivery";
    for (const Heard& h : heard) {
        EXPECT_EQ(h.selected, selected);
        EXPECT_EQ(h.editorContent, f.model->editing().editorContent()) << "heard before the editor took the note";
        EXPECT_FALSE(h.showOnboarding) << "heard before the opening ended";
    }

    // The opened note's mentions come once their search in the background is done.
    ASSERT_TRUE(f.until([&] { return !f.model->navigation().findingMentions(); }));
    heard.clear();
    const std::string other = selected == "a.md" ? "Beta.md" : "a.md";
    f.model->editing().select(f.note(other));
    EXPECT_EQ(count(Change::recentPaths), 1);
    EXPECT_EQ(count(Change::unlinkedMentions), 1);
    for (const Heard& h : heard) {
        EXPECT_EQ(h.selected, other);
        EXPECT_EQ(h.editorContent, f.model->editing().editorContent()) << "heard before the editor took the note";
    }
}

TEST(SidebarLists, DamagedStoredListsOpenEmptyAndAreStoredAnew) {
    const char* damaged[] = {
        R"({"pinned":["b.md"]})",                 // "recent" missing: the pins go too
        R"({"pinned":["b.md",1],"recent":[]})",   // an element that is not text
        R"(pinned: b.md)",                        // not JSON
    };
    for (const char* stored : damaged) {
        ModelFixture f;
        f.vaultDir.write("a.md", "# A\n");
        f.vaultDir.write("b.md", "# B\n");
        ASSERT_TRUE(f.openAndWait(f.vaultDir.path()));
        const std::string vaultID = f.model->vaultID();
        f.create();
        f.preferences().setString(SidebarStore::key(vaultID), stored);
        ASSERT_TRUE(f.openAndWait(f.vaultDir.path())) << stored;
        EXPECT_TRUE(f.model->navigation().pinnedPaths().empty()) << stored;
        EXPECT_EQ(f.model->navigation().recentPaths(), (std::vector<std::string>{"a.md"})) << stored;
        f.until([&] { return SidebarStore::load(f.preferences(), vaultID) == SidebarStore::State{{}, {"a.md"}}; });
        EXPECT_EQ(SidebarStore::load(f.preferences(), vaultID), (SidebarStore::State{{}, {"a.md"}})) << stored;
    }
}

// ---- search and tags ----

TEST(Search, BlankQueriesFindNothingAndLeadingSpacesStay) {
    struct Case {
        const char* name;
        std::string query;
        bool searching;
        std::vector<std::string> hits;
    };
    const Case cases[] = {
        {"empty", "", false, {}},
        {"only spaces", "   ", false, {}},
        {"spaces and a tab", " \t ", false, {}},
        {"a leading space", " zebra", true, {"alpha.md"}},
        {"plain", "zebra", true, {"alpha.md"}},
    };
    ModelFixture f;
    f.vaultDir.write("alpha.md", "# Alpha\n\nA zebra crossing.\n");
    f.vaultDir.write("beta.md", "# Beta\n\nNothing striped.\n");
    ASSERT_TRUE(f.openAndWait(f.vaultDir.path()));
    for (const auto& c : cases) {
        f.model->navigation().setSearchQuery(c.query);
        f.model->navigation().runSearch();
        EXPECT_EQ(f.model->navigation().isSearching(), c.searching) << c.name;
        std::vector<std::string> hits;
        for (const SearchResult& hit : f.model->navigation().searchResults()) hits.push_back(hit.relativePath);
        EXPECT_EQ(hits, c.hits) << c.name;
        EXPECT_EQ(f.model->navigation().searchQuery(), c.query) << c.name << ": the query is searched as typed";
    }

    f.model->navigation().setSearchQuery("zebra");
    f.model->navigation().runSearch();
    f.model->editing().select(f.note("beta.md"));
    f.model->navigation().openSearchResult(f.model->navigation().searchResults().at(0));
    EXPECT_EQ(f.model->selectedNote()->relativePath, "alpha.md");

    ModelFixture none;
    none.model->navigation().setSearchQuery("zebra");
    none.model->navigation().runSearch();
    EXPECT_TRUE(none.model->navigation().isSearching());
    EXPECT_TRUE(none.model->navigation().searchResults().empty()) << "no vault: no results";
}

TEST(TagFilter, SelectingATagNormalizesItAndEmptiesTheSearchField) {
    struct Case {
        const char* name;
        std::string tag;
        std::optional<std::string> active;  // absent: nothing changes
    };
    const Case cases[] = {
        {"hash, capitals and a trailing slash", "#Project/Alpha/", "project/alpha"},
        {"spaces around", " #Work\t", "work"},
        {"a parent of a nested tag", "Project", "project"},
        {"only a hash", "#", std::nullopt},
        {"only a slash", "/", std::nullopt},
    };
    for (const auto& c : cases) {
        ModelFixture f;
        f.vaultDir.write("a.md", "# A\n\n#project/alpha #work\n");
        f.vaultDir.write("b.md", "# B\n\n#project\n");
        ASSERT_TRUE(f.openAndWait(f.vaultDir.path()));
        f.model->navigation().setSearchQuery("alpha");
        f.model->navigation().runSearch();
        const auto results = f.model->navigation().searchResults();
        f.model->navigation().selectTag(c.tag);
        EXPECT_EQ(f.model->navigation().activeTag(), c.active) << c.name;
        EXPECT_EQ(f.model->navigation().searchQuery(), c.active ? "" : "alpha") << c.name;
        EXPECT_EQ(f.model->navigation().searchResults(), results) << c.name << ": the results are not searched again";
    }

    ModelFixture f;
    f.vaultDir.write("a.md", "# A\n\n#project/alpha #work\n");
    f.vaultDir.write("b.md", "# B\n\n#project\n");
    f.vaultDir.write("c.md", "# C\n");
    ASSERT_TRUE(f.openAndWait(f.vaultDir.path()));
    EXPECT_EQ(f.model->navigation().tagCounts(),
              (std::vector<TagCount>{{"project", 1}, {"project/alpha", 1}, {"work", 1}}));
    f.model->navigation().selectTag("#project");
    EXPECT_EQ(paths(f.model->navigation().activeTagNotes()), (std::vector<std::string>{"a.md", "b.md"}));
    f.model->navigation().clearActiveTag();
    EXPECT_FALSE(f.model->navigation().activeTag());
    EXPECT_TRUE(f.model->navigation().activeTagNotes().empty());
}

// ---- notes of the selection ----

TEST(RelatedByTag, MoreSharedTagsFirstThenNaturalNameOrder) {
    ModelFixture f;
    f.vaultDir.write("0 me.md", "# Me\n\n#x #y\n");
    f.vaultDir.write("Note 10.md", "#x\n");
    f.vaultDir.write("Note 2.md", "#X\n");
    f.vaultDir.write("banana.md", "#y\n");
    f.vaultDir.write("Apple.md", "#x #x\n");  // one tag, however often
    f.vaultDir.write("both.md", "#y #x #z\n");
    f.vaultDir.write("a/dup.md", "#x\n");
    f.vaultDir.write("b/dup.md", "#y\n");
    f.vaultDir.write("nested.md", "#x/sub\n");
    f.vaultDir.write("untagged.md", "Nothing.\n");
    ASSERT_TRUE(f.openAndWait(f.vaultDir.path()));
    f.model->editing().select(f.note("both.md"));
    ASSERT_TRUE(f.idle());
    ASSERT_FALSE(f.model->navigation().relatedByTag().empty());
    f.model->editing().select(f.note("0 me.md"));
    // Worked out in the background: the list of another note is not shown meanwhile.
    EXPECT_TRUE(f.model->navigation().findingRelated());
    EXPECT_TRUE(f.model->navigation().relatedByTag().empty());
    ASSERT_TRUE(f.until([&] { return !f.model->navigation().findingRelated(); }));

    std::vector<std::pair<std::string, std::size_t>> related;
    for (const auto& entry : f.model->navigation().relatedByTag()) related.emplace_back(entry.note.relativePath, entry.shared);
    const std::vector<std::pair<std::string, std::size_t>> expected = {
        {"both.md", 2},   {"Apple.md", 1},   {"banana.md", 1}, {"a/dup.md", 1},
        {"b/dup.md", 1}, {"Note 2.md", 1}, {"Note 10.md", 1},
    };
    EXPECT_EQ(related, expected);
    EXPECT_EQ(f.model->navigation().relatedByTagCount(), expected.size());

    f.model->editing().select(f.note("untagged.md"));
    ASSERT_TRUE(f.until([&] { return !f.model->navigation().findingRelated(); }));
    EXPECT_TRUE(f.model->navigation().relatedByTag().empty());
    EXPECT_EQ(f.model->navigation().relatedByTagCount(), 0u);
}

// Whatever an observer reads, whenever it is told of a change, the list never holds the selected
// note: walking from note to note through the list, asking for the whole list, renaming the
// selected note, and another program's edit of it.
TEST(RelatedByTag, NeverListsTheSelectedNote) {
    ServiceFixture f;
    f.vaultDir.write("Me.md", "# Me\n\n#x #y\n");
    f.vaultDir.write("B.md", "#x\n");
    f.vaultDir.write("C.md", "#y #x\n");
    f.vaultDir.write("D.md", "#y\n");
    ASSERT_TRUE(f.openAndSettle(f.vaultDir.path()));
    std::vector<std::string> seen;  // what a reader saw: "selected in [list]"
    auto look = [&] {
        const auto& selected = f.model->selectedNote();
        if (!selected) return;
        for (const auto& entry : f.model->navigation().relatedByTag()) {
            if (entry.note.relativePath == selected->relativePath) seen.push_back(selected->relativePath);
        }
    };
    Subscription lists = f.model->navigation().observe([&](NavigationStore::Change) { look(); });
    Subscription editing = f.model->editing().observe([&](EditingSession::Change) { look(); });
    auto related = [&] {
        EXPECT_TRUE(f.until([&] { return !f.model->navigation().findingRelated(); }));
        std::vector<std::string> out;
        for (const auto& entry : f.model->navigation().relatedByTag()) out.push_back(entry.note.relativePath);
        return out;
    };

    f.model->editing().select(f.note("Me.md"));
    EXPECT_EQ(related(), (std::vector<std::string>{"C.md", "B.md", "D.md"}));
    for (const char* next : {"C.md", "B.md", "Me.md", "D.md"}) {
        f.model->editing().select(f.note(next));
        const auto list = related();
        EXPECT_EQ(std::find(list.begin(), list.end(), next), list.end()) << next;
    }
    f.model->navigation().showAllRelated();
    EXPECT_EQ(related(), (std::vector<std::string>{"C.md", "Me.md"}));

    f.model->notes().renameNote(f.note("D.md"), "Renamed");
    ASSERT_TRUE(f.until([&] { return f.model->selectedNote()->relativePath == "Renamed.md"; }));
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(related(), (std::vector<std::string>{"C.md", "Me.md"}));

    f.vaultDir.write("Renamed.md", "#x #y\n");
    ASSERT_TRUE(f.until([&] { return f.model->navigation().relatedByTag().size() == 3; }));
    EXPECT_EQ(related(), (std::vector<std::string>{"C.md", "Me.md", "B.md"}));
    EXPECT_TRUE(seen.empty()) << ::testing::PrintToString(seen);
}

// Many notes sharing a tag: the first fifty, best first, of all of them counted; the whole list
// once asked for, in the same order.
TEST(RelatedByTag, TheFirstFewUntilTheWholeListIsAskedFor) {
    ModelFixture f;
    f.vaultDir.write("Hub.md", "#common #rare\n");
    for (int i = 0; i < 300; ++i) f.vaultDir.write("n/Note " + std::to_string(i) + ".md", i % 100 == 7 ? "#common #rare\n" : "#common\n");
    ASSERT_TRUE(f.openAndWait(f.vaultDir.path()));
    f.model->editing().select(f.note("Hub.md"));
    ASSERT_TRUE(f.until([&] { return !f.model->navigation().findingRelated(); }));
    const auto& first = f.model->navigation().relatedByTag();
    ASSERT_EQ(first.size(), welmora::NavigationStore::kRelatedFirst);
    EXPECT_EQ(f.model->navigation().relatedByTagCount(), 300u);
    EXPECT_EQ(first[0].note.relativePath, "n/Note 7.md");
    EXPECT_EQ(first[2].note.relativePath, "n/Note 207.md");
    EXPECT_EQ(first[3].note.relativePath, "n/Note 0.md");
    EXPECT_EQ(first[4].note.relativePath, "n/Note 1.md");
    EXPECT_EQ(first[12].note.relativePath, "n/Note 10.md");
    f.model->navigation().showAllRelated();
    ASSERT_TRUE(f.until([&] { return f.model->navigation().relatedByTag().size() == 300; }));
    const auto& all = f.model->navigation().relatedByTag();
    for (std::size_t i = 0; i + 1 < all.size(); ++i) {
        ASSERT_TRUE(all[i].shared > all[i + 1].shared ||
                    (all[i].shared == all[i + 1].shared && welmora::text::naturalLess(all[i].note.name(), all[i + 1].note.name())))
            << i;
    }
}

TEST(UnresolvedLinks, EachMissingTargetOnceAsFirstWritten) {
    ModelFixture f;
    f.vaultDir.write("a.md",
                     "See [[Missing]], [[other]], [[missing|again]], [[MISSING#Part]], [[#Local]], "
                     "[[Nowhere]] and [[Other#Top]].\n");
    f.vaultDir.write("other.md", "# Other\n");
    ASSERT_TRUE(f.openAndWait(f.vaultDir.path()));
    EXPECT_EQ(f.model->navigation().unresolvedLinks(), (std::vector<std::string>{"Missing", "Nowhere"}));
    f.model->editing().select(f.note("other.md"));
    EXPECT_TRUE(f.model->navigation().unresolvedLinks().empty());
}

// ---- unlinked mentions ----

// A note's unlinked mentions are looked for in the background: selecting a note and saving it end
// without them; they follow, and only the latest search's answer is shown (one for a note no
// longer selected is dropped).
TEST(UnlinkedMentions, AreFoundAfterTheNoteShowsAndOnlyTheLatestSearchCounts) {
    ModelFixture f;
    f.vaultDir.write("Apple.md", "# Apple\n");
    f.vaultDir.write("Banana.md", "# Banana\n");
    f.vaultDir.write("main.md", "An apple and a banana.\n");
    f.vaultDir.write("other.md", "Only a banana.\n");
    ASSERT_TRUE(f.openAndWait(f.vaultDir.path()));
    ASSERT_TRUE(f.until([&] { return !f.model->navigation().findingMentions(); }));
    const auto names = [&] {
        std::vector<std::string> out;
        for (const Mention& m : f.model->navigation().unlinkedMentions()) out.push_back(m.name + "=" + std::to_string(m.count));
        return out;
    };
    std::vector<std::vector<std::string>> shown;
    Subscription subscription = f.model->navigation().observe([&](NavigationStore::Change change) {
        if (change == NavigationStore::Change::unlinkedMentions) shown.push_back(names());
    });

    // Selecting ends before the search: the list is empty, then the note's own.
    f.model->editing().select(f.note("main.md"));
    EXPECT_EQ(f.model->editing().editorContent(), "An apple and a banana.\n");
    EXPECT_TRUE(f.model->navigation().findingMentions());
    EXPECT_TRUE(names().empty());
    ASSERT_TRUE(f.until([&] { return !f.model->navigation().findingMentions(); }));
    EXPECT_EQ(names(), (std::vector<std::string>{"Apple=1", "Banana=1"}));

    // Another note selected while the first one's search runs: the first answer never shows.
    shown.clear();
    f.model->editing().select(f.note("main.md"));
    f.model->editing().select(f.note("other.md"));
    ASSERT_TRUE(f.until([&] { return !f.model->navigation().findingMentions(); }));
    EXPECT_EQ(names(), (std::vector<std::string>{"Banana=1"}));
    for (const auto& list : shown) EXPECT_TRUE(list.empty() || list == std::vector<std::string>{"Banana=1"}) << ::testing::PrintToString(list);

    // A save's update is shown before its search: the list shown stays until the new answer.
    // What the lists are when the reloads publish and when the mentions change is written down
    // as it happens: a quick search may answer before the test could look in between, and the
    // watcher's reload of the same save may come before or after that answer.
    std::vector<std::string> events;
    const auto joined = [&] {
        std::string out;
        for (const std::string& name : names()) out += (out.empty() ? "" : " ") + name;
        return out;
    };
    Subscription reloads = f.model->session().observe([&](VaultSession::Change change) {
        if (change == VaultSession::Change::vault) events.push_back("reload: " + joined());
    });
    Subscription answers = f.model->navigation().observe([&](NavigationStore::Change change) {
        if (change == NavigationStore::Change::unlinkedMentions) events.push_back("mentions: " + joined());
    });
    ASSERT_TRUE(f.model->editing().save("Only a banana and an apple.\n"));
    ASSERT_TRUE(f.until([&] { return names() == std::vector<std::string>{"Apple=1", "Banana=1"}; })) << ::testing::PrintToString(events);
    ASSERT_TRUE(f.idle());
    EXPECT_EQ(names(), (std::vector<std::string>{"Apple=1", "Banana=1"}));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), "reload: Banana=1") << ::testing::PrintToString(events);
    // The list changed once, to the new answer, and never showed empty in between.
    EXPECT_EQ(std::count(events.begin(), events.end(), "mentions: Apple=1 Banana=1"), 1) << ::testing::PrintToString(events);
    for (const std::string& event : events) {
        EXPECT_TRUE(event.starts_with("reload: ") || event == "mentions: Apple=1 Banana=1") << ::testing::PrintToString(events);
    }
}

// ---- linking mentions ----

// A vault whose notes "apple.md" and "sub/main.md" exist, with main open.
struct MentionVault {
    explicit MentionVault(const std::string& mainText) {
        f.vaultDir.write("apple.md", "# Apple\n");
        f.vaultDir.write("sub/main.md", mainText);
        if (!f.openAndWait(f.vaultDir.path())) throw std::runtime_error("the vault did not open");
        main = f.note("sub/main.md");
        f.model->editing().select(main);
    }
    AppModel& m() { return *f.model; }

    ModelFixture f;
    Note main;
};

TEST(LinkMention, LinksTheEditorsTextAndKeepsTheFrontMatter) {
    struct Case {
        const char* name;
        std::string onDisk;
        std::optional<std::string> unsaved;  // typed in the editor, not saved
        std::string expected;                // the file afterwards
        std::string status;                  // "" when nothing is linked
    };
    const Case cases[] = {
        {"three mentions under front matter", "---\ntitle: Main\ntags: [fruit]\n---\nAn apple, Apple pie and APPLE.\n",
         std::nullopt, "---\ntitle: Main\ntags: [fruit]\n---\nAn [[apple]], [[Apple]] pie and [[APPLE]].\n",
         "Linked 3 mention(s) of Apple"},
        {"no front matter", "Apple here, [[apple]] there, `apple` in code.\n", std::nullopt,
         "[[Apple]] here, [[apple]] there, `apple` in code.\n", "Linked 1 mention(s) of Apple"},
        {"unsaved edits are linked and kept", "Apple.\n", "Apple.\nMore about apple.\n",
         "[[Apple]].\nMore about [[apple]].\n", "Linked 2 mention(s) of Apple"},
        {"nothing to link", "Pears only.\n", std::nullopt, "Pears only.\n", ""},
    };
    for (const auto& c : cases) {
        MentionVault v(c.onDisk);
        if (c.unsaved) v.m().editing().onEditorChange(v.main, *c.unsaved);
        const std::string statusBefore = v.m().status();
        const auto tokenBefore = v.m().editing().editorReloadToken();
        v.m().linkMention(Mention{"apple.md", "Apple", 3});
        EXPECT_EQ(v.f.vaultDir.read("sub/main.md"), c.expected) << c.name;
        if (c.status.empty()) {
            EXPECT_EQ(v.m().status(), statusBefore) << c.name;
            EXPECT_EQ(v.m().editing().editorReloadToken(), tokenBefore) << c.name;
            continue;
        }
        // Reported once the reload it started has published the note count.
        EXPECT_TRUE(v.f.until([&] { return v.m().status() == c.status; })) << c.name << ": " << v.m().status();
        EXPECT_EQ(v.m().editing().editorContent(), c.expected) << c.name;
        EXPECT_EQ(v.m().editing().liveContent(), c.expected) << c.name;
        EXPECT_EQ(v.m().editing().lastSavedContent(), c.expected) << c.name;
        EXPECT_FALSE(v.m().editing().isDirty()) << c.name;
        EXPECT_EQ(v.m().editing().editorReloadToken(), tokenBefore + 1) << c.name;
        // The reload it started (and the watcher's) sees the model's own write: no banner.
        ASSERT_TRUE(v.f.idle()) << c.name;
        EXPECT_FALSE(v.m().editing().fileChangedOnDisk()) << c.name;
        // The mentions are looked for again in the background once the note is read again.
        ASSERT_TRUE(v.f.until([&] { return !v.m().navigation().findingMentions(); })) << c.name;
        EXPECT_TRUE(v.m().navigation().unlinkedMentions().empty()) << c.name;
    }
}

TEST(LinkMention, AFailedSaveChangesNothingElse) {
    MentionVault v("Apple.\n");
    v.m().editing().onEditorChange(v.main, "Apple and apple.\n");
    // The note's folder becomes a file: nothing can be written there, whoever runs the test.
    fs::remove_all(v.f.vaultDir / "sub");
    std::ofstream(v.f.vaultDir / "sub") << "not a folder";
    const auto tokenBefore = v.m().editing().editorReloadToken();
    const std::string editorBefore = v.m().editing().editorContent();
    v.f.changes.clear();
    v.f.editingChanges.clear();

    v.m().linkMention(Mention{"apple.md", "Apple", 2});
    EXPECT_TRUE(v.m().status().starts_with("Save failed: ")) << v.m().status();
    EXPECT_EQ(v.m().editing().editorContent(), editorBefore);
    EXPECT_EQ(v.m().editing().liveContent(), "Apple and apple.\n");
    EXPECT_TRUE(v.m().editing().isDirty());
    EXPECT_EQ(v.m().editing().editorReloadToken(), tokenBefore);
    EXPECT_EQ(v.f.count(EditingSession::Change::editorContent), 0u);
    EXPECT_FALSE(v.m().isLoading()) << "no reload was started";
}

TEST(LinkMention, OutOfDescriptorsTheNoteIsNeitherLinkedNorShownWithoutMentions) {
    // The note cannot be read: linking says why and writes nothing, and the mentions of the note
    // are not known, which the status says, where both went by in silence (the list emptied).
    MentionVault v("An apple.\n");
    ASSERT_TRUE(v.f.until([&] { return v.m().navigation().unlinkedMentions().size() == 1u; }));
    // Once more before the descriptors go: a search for a note shown anew, on the worker that
    // keeps the names it made, so every type on that path has met the sanitizer's check.
    v.m().navigation().noteLoaded();
    ASSERT_TRUE(v.f.settled());
    std::string linkStatus, listStatus;
    std::size_t listed = 1;
    {
        welmora::testing::NoDescriptorsLeft shortage;
        v.m().linkMention(Mention{"apple.md", "Apple", 1});
        linkStatus = v.m().status();
        v.m().navigation().noteLoaded();
        EXPECT_TRUE(v.f.until([&] { return !v.m().navigation().findingMentions(); }));
        listStatus = v.m().status();
        listed = v.m().navigation().unlinkedMentions().size();
    }
    EXPECT_TRUE(linkStatus.starts_with("Not linked: cannot read ")) << linkStatus;
    EXPECT_NE(linkStatus.find("try again shortly"), std::string::npos) << linkStatus;
    EXPECT_EQ(listStatus, "Could not look for unlinked mentions just now (out of file descriptors or memory)");
    EXPECT_EQ(listed, 0u);
    EXPECT_EQ(v.f.vaultDir.read("sub/main.md"), "An apple.\n");
    v.m().navigation().noteLoaded();
    ASSERT_TRUE(v.f.until([&] { return !v.m().navigation().findingMentions(); }));
    EXPECT_EQ(v.m().navigation().unlinkedMentions().size(), 1u);
    v.m().linkMention(Mention{"apple.md", "Apple", 1});
    EXPECT_TRUE(v.f.until([&] { return v.m().status() == "Linked 1 mention(s) of Apple"; })) << v.m().status();
    EXPECT_EQ(v.f.vaultDir.read("sub/main.md"), "An [[apple]].\n");
}

// ---- the AI mention filter ----

// A note mentioning three other notes, with an Anthropic provider pointed at a fake model.
class MentionFilter : public ::testing::Test {
protected:
    void SetUp() override {
        vault.write("Apple.md", "# Apple\n");
        vault.write("Banana.md", "# Banana\n");
        vault.write("Cherry.md", "# Cherry\n");
        vault.write("main.md", "An apple, a banana and a cherry.\n");
        vault.write("other.md", "Apple again.\n");
    }
    using Variables = std::map<std::string, std::optional<std::string>>;
    // A model reading `variables` opens the vault.
    void open(ModelFixture& f, const Variables& variables) {
        f.setEnvironment(variables);
        f.create();
        ASSERT_TRUE(f.openAndWait(vault.path()));
        f.model->editing().select(f.note("main.md"));
        // The mentions are found in the background, after the note shows.
        ASSERT_TRUE(f.until([&] { return f.model->navigation().unlinkedMentions().size() == 3u; }));
    }
    // Anthropic with a key, at the fake; `changes` replace or unset some of it.
    Variables environment(const Variables& changes = {}) const {
        Variables variables = {{"WELMORA_LLM_PROVIDER", "anthropic"},
                               {"ANTHROPIC_API_KEY", "test-key"},
                               {"WELMORA_ANTHROPIC_BASE_URL", fake.url()},
                               {"WELMORA_ENHANCE_MODEL", std::nullopt},
                               {"WELMORA_LLM_BASE_URL", std::nullopt}};
        for (const auto& [name, value] : changes) variables[name] = value;
        return variables;
    }

    TempDir vault;
    FakeModelServer fake;
};

TEST_F(MentionFilter, KeepsWhatTheModelConfirmsAndReportsTheCounts) {
    const auto confirmApple = FakeModelServer::anthropicAnswer({{"links", {"apple"}}});
    struct Case {
        const char* name;
        Variables changes;
        FakeModelServer::Reply reply;
        std::optional<std::vector<std::string>> kept;  // absent: nothing runs
        std::string status;                            // the status, or the part of it naming the fault
    };
    const Case cases[] = {
        {"one genuine", {}, confirmApple, std::vector<std::string>{"Apple"}, "Mentions: 3 \u2192 1 genuine"},
        {"a failing model keeps them all", {}, FakeModelServer::anthropicFailure(),
         std::vector<std::string>{"Apple", "Banana", "Cherry"}, "Mentions: 3 \u2192 3 genuine"},
        {"no key: no provider", {{"ANTHROPIC_API_KEY", std::nullopt}}, confirmApple, std::nullopt, ""},
        {"an address that names no service",
         {{"WELMORA_LLM_PROVIDER", "openAICompatible"}, {"WELMORA_LLM_BASE_URL", "127.0.0.1:9/v1"}}, confirmApple,
         std::nullopt, "WELMORA_LLM_BASE_URL"},
    };
    for (const auto& c : cases) {
        fake.script({c.reply});
        const std::size_t requestsBefore = fake.requests().size();
        ModelFixture f;
        open(f, environment(c.changes));
        const std::string statusBefore = f.model->status();
        std::vector<NavigationStore::Change> heard;
        Subscription listening = f.model->navigation().observe([&](NavigationStore::Change change) { heard.push_back(change); });

        f.model->navigation().filterMentionsWithAI();
        EXPECT_EQ(f.model->navigation().filteringMentions(), c.kept.has_value()) << c.name;
        ASSERT_TRUE(f.until([&] { return !f.model->navigation().filteringMentions(); })) << c.name;
        ASSERT_TRUE(f.idle()) << c.name;
        if (!c.kept) {
            EXPECT_FALSE(f.model->navigation().filteredMentions()) << c.name;
            if (c.status.empty()) {
                EXPECT_EQ(f.model->status(), statusBefore) << c.name;
            } else {
                EXPECT_NE(f.model->status().find(c.status), std::string::npos) << c.name << ": " << f.model->status();
            }
            EXPECT_EQ(fake.requests().size(), requestsBefore) << c.name;
            continue;
        }
        ASSERT_TRUE(f.model->navigation().filteredMentions()) << c.name;
        EXPECT_EQ(names(*f.model->navigation().filteredMentions()), *c.kept) << c.name;
        EXPECT_EQ(f.model->navigation().unlinkedMentions().size(), 3u) << c.name << ": the unfiltered list stays";
        EXPECT_EQ(f.model->status(), c.status) << c.name;
        ASSERT_EQ(fake.requests().size(), requestsBefore + 1) << c.name;
        EXPECT_NE(fake.last().body.find("a banana and a cherry"), std::string::npos) << c.name;
        EXPECT_EQ(std::count(heard.begin(), heard.end(), NavigationStore::Change::filteringMentions), 2) << c.name;

        // Loading a note clears the filtered list.
        f.model->editing().select(f.note("other.md"));
        EXPECT_FALSE(f.model->navigation().filteredMentions()) << c.name;
    }
}

TEST_F(MentionFilter, WhetherAProviderIsConfiguredIsAskedAfreshEachTime) {
    // No key from the environment: the answer follows the stored key and the chosen provider.
    ModelFixture f;
    f.setEnvironment(environment({{"ANTHROPIC_API_KEY", std::nullopt}, {"WELMORA_LLM_PROVIDER", std::nullopt},
                                  {"GEMINI_API_KEY", std::nullopt}, {"GOOGLE_API_KEY", std::nullopt}}));
    f.create();
    EXPECT_FALSE(f.model->isLLMConfigured()) << "no key for the default provider";
    std::optional<bool> stored;
    f.model->storeLLMKey(LLMProviderKind::anthropic, "stored-key", [&](bool done, const std::string&) { stored = done; });
    ASSERT_TRUE(f.until([&] { return stored.has_value(); }));
    EXPECT_TRUE(*stored);
    EXPECT_EQ(f.secrets->load(secretAccount(LLMProviderKind::anthropic)), "stored-key");
    EXPECT_TRUE(f.model->isLLMConfigured()) << "a key saved in the settings counts once the keyring took it";
    f.preferences().setString("welmora.llm.provider", "gemini");
    EXPECT_FALSE(f.model->isLLMConfigured()) << "the chosen provider has no key";
    f.preferences().setString("welmora.llm.provider", "openAICompatible");
    EXPECT_TRUE(f.model->isLLMConfigured()) << "a provider that needs no key";
}

TEST_F(MentionFilter, AnAnswerForANoteNoLongerSelectedIsDropped) {
    fake.script({FakeModelServer::anthropicAnswer({{"links", {"apple"}}})});
    ModelFixture f;
    open(f, environment());
    const std::string statusBefore = f.model->status();
    std::vector<NavigationStore::Change> heard;
    Subscription listening = f.model->navigation().observe([&](NavigationStore::Change change) { heard.push_back(change); });
    f.model->navigation().filterMentionsWithAI();
    ASSERT_TRUE(f.model->navigation().filteringMentions());
    // The answer comes back through the main queue, which runs only once the test waits.
    f.model->editing().select(f.note("other.md"));
    ASSERT_TRUE(f.until([&] { return !f.model->navigation().filteringMentions(); }));
    ASSERT_TRUE(f.idle());
    EXPECT_EQ(fake.requests().size(), 1u);
    EXPECT_FALSE(f.model->navigation().filteredMentions());
    EXPECT_EQ(f.model->status(), statusBefore);
    EXPECT_EQ(std::count(heard.begin(), heard.end(), NavigationStore::Change::filteredMentions), 0);
}

// ---- AI settings ----

TEST(LLMSettings, TheSettingsWindowsConfigurationWritesTheModelsPreferencesAndSecrets) {
    ScopedEnvironment environment(std::map<std::string, std::optional<std::string>>{
        {"WELMORA_LLM_PROVIDER", std::nullopt}, {"OPENAI_API_KEY", std::nullopt}, {"WELMORA_ENHANCE_MODEL", std::nullopt}});
    ModelFixture f;
    const LLMConfig config = f.model->llmConfig();
    config.setSelectedProvider(LLMProviderKind::openai);
    config.setModel("gpt-test", LLMProviderKind::openai);
    EXPECT_TRUE(config.saveKey("sk-settings", LLMProviderKind::openai));
    EXPECT_EQ(f.preferences().string("welmora.llm.provider"), "openai");
    EXPECT_EQ(f.preferences().string("welmora.llm.model.openai"), "gpt-test");
    // The keyring is written in the background.
    EXPECT_TRUE(f.eventually([&] { return f.secrets->load("openai-api-key") == "sk-settings"; }));
    // A configuration taken again reads what the first one wrote.
    EXPECT_EQ(f.model->llmConfig().selectedProvider(), LLMProviderKind::openai);
    EXPECT_TRUE(f.model->llmConfig().hasStoredKey(LLMProviderKind::openai));
}

}  // namespace
