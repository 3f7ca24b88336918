#include "kit/markdown/parser.hpp"
#include "kit/vault/index_parts.hpp"
#include "kit/vault/index_rebuild.hpp"
#include "kit/vault/link_index.hpp"
#include "kit/vault/search_index.hpp"
#include "kit/vault/tag_index.hpp"
#include "kit/vault/vault.hpp"
#include "kit/vault/vault_snapshot.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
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

// A reading, an update and the link and tag indexes alone parse each note once for both, its
// footnote definitions left out of its chips in the same parse, and give what the indexes each
// built on their own give.
TEST(IndexRebuild, EachNoteIsParsedOnceForLinksAndTags) {
    TempDir dir;
    dir.write("A.md", "---\ntags: [x]\n---\n# A\n\n[[B]] #inline and a note[^1] #more\n\n[^1]: a footnote #foot [[C]]\n");
    dir.write("B.md", "[[A|back]] #b [link](A.md)\n\n- list #item\n");
    dir.write("C.md", "no links and no tags\n");
    dir.write("Bad.md", std::string("[[A]] #bad \xff\xfe"));
    Vault vault(dir.path());
    // The three readable notes, and A's footnote, whose text the reader lists parsed alone.
    constexpr std::uint64_t kReadable = 4;

    LinkIndex links;
    TagIndex tags;
    SearchIndex search;
    std::uint64_t before = MarkdownParser::textsParsed();
    rebuildIndexes(vault, links, tags, search);
    // C.md holds no "#": its chips need no walk, but its links do.
    EXPECT_EQ(MarkdownParser::textsParsed() - before, kReadable);
    expectSameAsSeparateBuilds(vault, links, tags, search, {"footnote"});

    before = MarkdownParser::textsParsed();
    LinkIndex alone;
    TagIndex tagsAlone;
    rebuildLinksAndTags(VaultSnapshot::read(vault), alone, tagsAlone);
    EXPECT_EQ(MarkdownParser::textsParsed() - before, kReadable);
    EXPECT_EQ(tagsAlone.tagCounts(), tags.tagCounts());

    dir.write("B.md", "[[C]] #changed\n");
    const std::vector<NoteText> changed = VaultSnapshot::read(vault).notes;
    before = MarkdownParser::textsParsed();
    IndexParts parts = IndexParts::of(changed);
    EXPECT_EQ(MarkdownParser::textsParsed() - before, kReadable);
    links.update(vault.notes(), changed, {}, std::move(parts.links));
    tags.update(changed, {}, std::move(parts.tags));
    expectSameAsSeparateBuilds(vault, links, tags, search, {});
}

// A vault of notes that do not all fit in the reading's budget: the reading waits for the parse
// and the insert to let go of notes' texts, holding at most the budget and two notes beside it,
// every text is let go of in the end, and the indexes are what they would be otherwise.
TEST(IndexRebuild, TheReadingHoldsNoMoreThanItsBudgetAndTwoNotes) {
    TempDir dir;
    constexpr int kNotes = 60;
    std::size_t largest = 0;
    std::size_t total = 0;
    for (int i = 0; i < kNotes; ++i) {
        std::string text = "---\ntags: [t" + std::to_string(i % 4) + "]\n---\n";
        for (int line = 0; text.size() < 6000 + 97 * static_cast<std::size_t>(i); ++line) {
            text += "Line " + std::to_string(line) + " of note " + std::to_string(i) + " with [[N" + std::to_string((i + line) % kNotes) +
                    "]] and #tag" + std::to_string(line % 6) + " words\n";
        }
        if (i % 17 == 5) text += "\xff";  // not UTF-8: skipped by every index
        largest = std::max(largest, text.size());
        total += text.size();
        dir.write("N" + std::to_string(i) + ".md", text);
    }
    Vault vault(dir.path());
    constexpr std::size_t kBudget = 20000;
    ASSERT_GT(total, 10 * (kBudget + 2 * largest));

    LinkIndex links;
    TagIndex tags;
    SearchIndex search;
    ReadingBudget budget(kBudget);
    rebuildIndexes(vault, links, tags, search, nullptr, &budget);
    EXPECT_LE(budget.mostHeld(), kBudget + 2 * largest);
    EXPECT_EQ(budget.held(), 0u);
    expectSameAsSeparateBuilds(vault, links, tags, search, {"line", "note 7", "words"});
    EXPECT_EQ(search.search("words", -1).size(), static_cast<std::size_t>(kNotes - 4));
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
