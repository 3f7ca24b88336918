#include "kit/markdown/frontmatter.hpp"
#include "kit/markdown/parser.hpp"
#include "kit/vault/index_parts.hpp"
#include "kit/vault/index_rebuild.hpp"
#include "kit/vault/link_index.hpp"
#include "kit/vault/search_index.hpp"
#include "kit/vault/tag_index.hpp"
#include "kit/vault/vault.hpp"
#include "kit/vault/vault_snapshot.hpp"
#include "support/heap_in_use.hpp"
#include "support/scratch_mount.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <utility>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace welmora;
using welmora::testing::ScratchMount;
using welmora::testing::TempDir;
namespace fs = std::filesystem;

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
    rebuildIndexes(vault, links, tags, search, nullptr, nullptr, &budget);
    EXPECT_LE(budget.mostHeld(), kBudget + 2 * largest);
    EXPECT_EQ(budget.held(), 0u);
    expectSameAsSeparateBuilds(vault, links, tags, search, {"line", "note 7", "words"});
    EXPECT_EQ(search.search("words", -1).size(), static_cast<std::size_t>(kNotes - 4));
}

// The full-text insert of a whole reading starts over in memory when its pages cannot be written
// (a full disk, a folder gone): the notes it had taken, whose texts were let go of, are read
// again, and the index answers as one built from the notes in memory.
TEST(IndexRebuild, AnInsertThatStartsOverInMemoryFindsEveryNote) {
    TempDir dir;
    constexpr int kNotes = 24;
    const char* const words[] = {"amber", "basalt", "cedar", "dune", "ember", "fjord", "granite", "heron"};
    for (int i = 0; i < kNotes; ++i) {
        std::string text = "# Note " + std::to_string(i) + "\n\n";
        for (int w = 0; text.size() < 120000; ++w) text += std::string(words[(i + w) % 8]) + std::to_string((w * 7 + i) % 5000) + (w % 12 == 11 ? ".\n" : " ");
        text += "[[N" + std::to_string((i + 1) % kNotes) + "]] #t" + std::to_string(i % 3) + " unique" + std::to_string(i) + "\n";
        dir.write("vault/N" + std::to_string(i) + ".md", text);
    }
    Vault vault(dir / "vault");
    struct Case {
        const char* name;
        bool onTmpfs;
    };
    for (const Case& c : {Case{"a full disk", true}, Case{"a folder that is gone", false}}) {
        SCOPED_TRACE(c.name);
        std::optional<ScratchMount> disk;
        const fs::path pages = dir / (c.onTmpfs ? "disk" : "gone");
        if (c.onTmpfs) {
            disk.emplace(ScratchMount::tmpfs(pages, 256u << 10));
            if (!*disk) {
                std::cout << "skipped " << c.name << ": " << disk->whyNot() << "\n";
                continue;
            }
        }
        LinkIndex links;
        TagIndex tags;
        SearchIndex search(pages);
        if (c.onTmpfs) {
            disk->fill();
        } else {
            fs::remove_all(pages);
        }
        ReadingBudget budget(64u << 10);
        ::testing::internal::CaptureStderr();
        rebuildIndexes(vault, links, tags, search, nullptr, nullptr, &budget);
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find("the full-text index cannot be written"), std::string::npos) << said;
        EXPECT_EQ(budget.held(), 0u);
        expectSameAsSeparateBuilds(vault, links, tags, search, {"amber", "unique3", "unique23", "granite4999", "note"});
        EXPECT_EQ(search.search("unique", -1).size(), static_cast<std::size_t>(kNotes));
    }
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

// The indexes an update works on are copies of the ones shown. A copy keeps room for what an
// update adds, so the first new note after a copy costs what any later one does rather than
// moving the note list and the link targets, whole, to blocks twice their size.
TEST(IndexRebuild, ACopyTakesItsFirstNewNoteWithoutGrowingItsTables) {
    TempDir dir;
    constexpr int kNotes = 4000;
    for (int i = 0; i < kNotes; ++i)
        dir.write("Folder " + std::to_string(i % 20) + "/Note " + std::to_string(i) + ".md",
                  "Links to [[Note " + std::to_string((i * 7) % kNotes) + "]] and [[Missing " + std::to_string(i) + "]].\n");
    Vault vault(dir.path());
    LinkIndex links(vault);
    ASSERT_EQ(vault.notes().size(), static_cast<std::size_t>(kNotes));

    const std::size_t beforeCopies = welmora::testing::heapInUse();
    auto vaultCopy = std::make_unique<Vault>(vault, Vault::Change{});
    auto linksCopy = std::make_unique<LinkIndex>(links);
    const std::size_t copies = welmora::testing::heapInUse() - beforeCopies;

    dir.write("Folder 3/A new note.md", "Links to [[Note 1]].\n");
    const std::size_t beforeUpdate = welmora::testing::heapInUse();
    const Vault::Change change = vaultCopy->changesFor({"Folder 3/A new note.md"});
    ASSERT_EQ(change.added.size(), 1u);
    vaultCopy->apply(change);
    std::vector<NoteText> changed;
    changed.emplace_back(*vaultCopy->note("Folder 3/A new note.md"), Frontmatter::parse("Links to [[Note 1]].\n"));
    linksCopy->update(vaultCopy->notes(), changed, {});
    const std::size_t grown = welmora::testing::heapInUse() - beforeUpdate;

    EXPECT_LT(grown, copies / 20) << "the copies took " << copies << " bytes; the one note made them grow by " << grown;
    // The copies answer as the index built afresh.
    Vault fresh(dir.path());
    LinkIndex freshLinks(fresh);
    ASSERT_EQ(vaultCopy->notes(), fresh.notes());
    for (const Note& note : fresh.notes()) {
        SCOPED_TRACE(note.relativePath);
        EXPECT_EQ(linksCopy->backlinks(note), freshLinks.backlinks(note));
    }
    EXPECT_EQ(links.backlinks(*vault.note("Folder 1/Note 1.md")).size(), 1u) << "the original stays as it was";
}
