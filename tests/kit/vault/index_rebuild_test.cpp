#include "kit/vault/index_rebuild.hpp"
#include "kit/vault/link_index.hpp"
#include "kit/vault/search_index.hpp"
#include "kit/vault/tag_index.hpp"
#include "kit/vault/vault.hpp"
#include "kit/vault/vault_snapshot.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <utility>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

using namespace welmora;
using welmora::testing::TempDir;

// Indexes rebuilt together answer as indexes each built on its own from the vault.
void expectSameAsSeparateBuilds(const Vault& vault, const LinkIndex& links, const TagIndex& tags,
                                const SearchIndex& search, std::initializer_list<const char*> queries) {
    LinkIndex separateLinks(vault);
    TagIndex separateTags(vault);
    SearchIndex separateSearch;
    separateSearch.rebuild(vault);
    for (const Note& note : vault.notes()) {
        SCOPED_TRACE(note.relativePath);
        EXPECT_EQ(links.backlinks(note), separateLinks.backlinks(note));
        EXPECT_EQ(links.outgoingLinks(note), separateLinks.outgoingLinks(note));
        EXPECT_EQ(tags.tags(note), separateTags.tags(note));
    }
    EXPECT_EQ(tags.tagCounts(), separateTags.tagCounts());
    for (const char* query : queries) EXPECT_EQ(search.search(query, -1), separateSearch.search(query, -1)) << query;
}

TEST(IndexRebuild, OneReadingServesAllThreeIndexesAlike) {
    TempDir dir;
    dir.write("A.md", "---\ntitle: Alpha\ntags: [x]\n---\n[[B]] #inline words about apples\n");
    dir.write("B.md", "[[A|back]] #b apples and pears\n");
    dir.write("Bad.md", std::string("[[A]] #bad apples \xff\xfe"));
    Vault vault(dir.path());

    VaultSnapshot snapshot = VaultSnapshot::read(vault);
    ASSERT_EQ(snapshot.notes.size(), 3u);
    EXPECT_EQ(snapshot.root, vault.root());
    for (std::size_t i = 0; i < snapshot.notes.size(); ++i) EXPECT_EQ(snapshot.notes[i].note, vault.notes()[i]);
    EXPECT_FALSE(snapshot.notes[2].content.has_value()) << "a note that is not UTF-8 is read as nothing";

    LinkIndex links;
    TagIndex tags;
    SearchIndex search;
    rebuildIndexes(vault, links, tags, search);

    expectSameAsSeparateBuilds(vault, links, tags, search, {"apples"});

    // The unreadable note is skipped by every builder.
    EXPECT_EQ(links.backlinks(*vault.note("A.md")).size(), 1u);
    EXPECT_TRUE(tags.notes("bad").empty());
    EXPECT_EQ(search.search("apples", 50).size(), 2u);
}

// Many notes, so the full-text insert really does follow the readers note by note, some of them
// unreadable; rebuilt twice in place, as after a change.
TEST(IndexRebuild, ReadingWhileInsertingGivesWhatSeparateBuildsGive) {
    TempDir dir;
    constexpr int kNotes = 400;
    for (int i = 0; i < kNotes; ++i) {
        std::string text = "---\ntitle: Title " + std::to_string(i) + "\ntags: [t" + std::to_string(i % 7) + "]\n---\n";
        text += "Body of note " + std::to_string(i) + " word" + std::to_string(i % 13) + " [[N" + std::to_string((i * 31) % kNotes) +
                "]] #in" + std::to_string(i % 5) + "\n";
        if (i % 37 == 0) text += "\xff";  // not UTF-8: skipped by every index
        dir.write("f" + std::to_string(i % 9) + "/N" + std::to_string(i) + ".md", text);
    }
    Vault vault(dir.path());
    ASSERT_EQ(vault.notes().size(), static_cast<std::size_t>(kNotes));

    LinkIndex links;
    TagIndex tags;
    SearchIndex search;
    rebuildIndexes(vault, links, tags, search);
    rebuildIndexes(vault, links, tags, search);

    expectSameAsSeparateBuilds(vault, links, tags, search, {"body", "word3", "title 12", "note"});
    // Every readable note once, the unreadable ones (0, 37, ... 370: 11 notes) nowhere.
    EXPECT_EQ(search.search("body", -1).size(), static_cast<std::size_t>(kNotes - 11));
    for (const SearchResult& hit : search.search("body", -1)) EXPECT_NE(hit.relativePath, "f1/N37.md");
}

// A reading counts its notes as it goes, for a window to show while a large vault is read: the
// count of notes is set before the first is indexed, and the notes indexed only grow, up to it.
TEST(IndexRebuild, AReadingCountsTheNotesItHasIndexed) {
    TempDir dir;
    constexpr std::size_t kNotes = 1500;
    for (std::size_t i = 0; i < kNotes; ++i) dir.write("f" + std::to_string(i % 9) + "/N" + std::to_string(i) + ".md", "words\n");
    Vault vault(dir.path());
    ReadingProgress progress;
    std::atomic<bool> done = false;
    std::vector<std::pair<std::size_t, std::size_t>> seen;
    std::thread watcher([&] {
        while (!done.load()) {
            const std::size_t indexed = progress.indexed.load(), notes = progress.notes.load();
            if (seen.empty() || seen.back() != std::make_pair(notes, indexed)) seen.emplace_back(notes, indexed);
        }
    });
    LinkIndex links;
    TagIndex tags;
    SearchIndex search;
    rebuildIndexes(vault, links, tags, search, nullptr, &progress);
    done = true;
    watcher.join();
    EXPECT_EQ(progress.notes.load(), kNotes);
    EXPECT_EQ(progress.indexed.load(), kNotes);
    std::size_t last = 0;
    for (const auto& [notes, indexed] : seen) {
        if (notes == 0) continue;  // not walked yet
        EXPECT_EQ(notes, kNotes);
        EXPECT_GE(indexed, last);
        EXPECT_LE(indexed, kNotes);
        last = indexed;
    }
}

TEST(IndexRebuild, EmptyVaultEmptiesEveryIndex) {
    TempDir dir;
    dir.write("A.md", "[[B]] #t apples");
    dir.write("B.md", "pears");
    LinkIndex links;
    TagIndex tags;
    SearchIndex search;
    {
        Vault vault(dir.path());
        rebuildIndexes(vault, links, tags, search);
        ASSERT_EQ(search.search("apples", 50).size(), 1u);
    }
    std::filesystem::remove(dir / "A.md");
    std::filesystem::remove(dir / "B.md");
    Vault empty(dir.path());
    rebuildIndexes(empty, links, tags, search);
    EXPECT_TRUE(search.search("apples", 50).empty());
    EXPECT_TRUE(tags.tagCounts().empty());
    EXPECT_TRUE(tags.notes("t").empty());
}

}  // namespace
