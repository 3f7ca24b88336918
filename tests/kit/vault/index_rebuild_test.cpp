#include "kit/vault/index_rebuild.hpp"
#include "kit/vault/link_index.hpp"
#include "kit/vault/search_index.hpp"
#include "kit/vault/tag_index.hpp"
#include "kit/vault/vault.hpp"
#include "kit/vault/vault_snapshot.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace welmora;
using welmora::testing::TempDir;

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
    EXPECT_EQ(search.search("apples", 50), separateSearch.search("apples", 50));

    // The unreadable note is skipped by every builder.
    EXPECT_EQ(links.backlinks(*vault.note("A.md")).size(), 1u);
    EXPECT_TRUE(tags.notes("bad").empty());
    EXPECT_EQ(search.search("apples", 50).size(), 2u);
}

}  // namespace
