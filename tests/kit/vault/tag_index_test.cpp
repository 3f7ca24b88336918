/*
 * Tests a tag index built over a vault of notes in a temporary directory. Each test writes
 * markdown files, opens a Vault on the directory, builds a TagIndex from it, then checks a note's
 * tags, the per-tag counts, and the notes found for a request. Tags come from frontmatter and
 * inline prose and are lowered and normalized, so differently written forms merge. A request finds
 * a tag and the tags nested below it. Further tests check that copies stay independent after an
 * update, that rebuild replaces everything, and that results follow vault order.
 */
#include "kit/vault/tag_index.hpp"
#include "kit/markdown/frontmatter.hpp"
#include "kit/vault/vault.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace welmora;
using welmora::testing::TempDir;
using Strings = std::vector<std::string>;

// Reduces notes to their relative paths so results compare as ordered strings.
std::vector<std::string> paths(const std::vector<Note>& notes) {
    std::vector<std::string> out;
    for (const Note& n : notes) out.push_back(n.relativePath);
    return out;
}

TEST(TagIndex, GathersFrontmatterAndInlineTagsOfEachNote) {
    struct Case {
        const char* content;
        Strings tags;
    };
    // Each case shows one rule. For example, "Project", "project" and "#PROJECT" merge into one
    // "project" tag. "##x" loses both hashes, and a lone "#" gives the empty tag. "x#not", "(#not"
    // and "#1st" give no tag, and "#a/b/" drops its trailing slash.
    const Case cases[] = {
        {"---\ntags: [Project, project]\n---\nBody #PROJECT\n", {"project"}},
        {"---\ntags: alpha, beta gamma\n---\n", {"alpha", "beta", "gamma"}},
        {"---\ntags: [my tag]\n---\n", {"my tag"}},
        {"---\ntags: [2024]\n---\n", {"2024"}},
        {"---\ntags: [\"##x\"]\n---\n", {"x"}},
        {"---\ntags: [\"#\"]\n---\n", {""}},
        {"#start of the body and #tag. #tag, (#not) x#not see:#not #1st", {"start", "tag"}},
        {"#a/b/ and #a-b #a_b #ab", {"a-b", "a/b", "a_b", "ab"}},
        // Tags are read from prose, as the reader shows them: code and reference definitions give none.
        {"```\n#include <stdio.h>\n```\n", {}},
        {"`#include` in code, #prose\n\n    #indented\n\n[x]: #anchor\n", {"prose"}},
        {"---\ntitle: only a title\n---\nno tags #", {}},
        {"---\ntags: [broken\n---\nstill #inline", {"inline"}},
        {"---\nlabel: \"#notatag\"\n---\n", {}},
        {"#Caf\u00e9 and #cafe\u0301", {"caf\u00e9"}},
        {"\xEF\xBB\xBF---\ntags: [marked]\n---\nBody #inline\n", {"inline", "marked"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        TempDir dir;
        dir.write("Note.md", c.content);
        Vault vault(dir.path());
        TagIndex index(vault);
        EXPECT_EQ(index.tags(vault.notes().front()), c.tags);
        // The counts add up to the note's own tag total, so a tag appearing several times in one
        // note is counted once.
        std::size_t total = 0;
        for (const TagCount& count : index.tagCounts()) total += count.count;
        EXPECT_EQ(total, c.tags.size());
    }
}

TEST(TagIndex, CountsExactTagsAndFindsNestedOnes) {
    TempDir dir;
    dir.write("X.md", "#a/b and #a/b/c");
    dir.write("Y.md", "#a");
    dir.write("Z.md", "#ab #tag10 #tag2");
    dir.write("sub/W.md", "---\ntags: [A]\n---\n#a again");
    // The invalid UTF-8 bytes leave this note with no tags at all, even the leading #a, as checked
    // at the end of this test.
    dir.write("Bad.md", std::string("#a \xff\xfe"));
    dir.write("Plain.md", "no tags");
    Vault vault(dir.path());
    TagIndex index(vault);

    // Counts are per note: "a" is 2 for Y.md and sub/W.md, whose "A" and "#a" merge. X.md counts
    // only under a/b and a/b/c. The order puts tag2 before tag10.
    EXPECT_EQ(index.tagCounts(), (std::vector<TagCount>{{"a", 2}, {"a/b", 1}, {"a/b/c", 1}, {"ab", 1}, {"tag2", 1}, {"tag10", 1}}));
    struct Case {
        const char* request;
        Strings expected;
    };
    // "a" also finds X.md through its nested a/b. Case, a leading #, outer spaces and a trailing
    // slash are ignored, but "ab" is not under "a". Results follow vault order, with sub/W.md
    // first.
    const Case cases[] = {
        {"a", {"sub/W.md", "X.md", "Y.md"}},
        {"A", {"sub/W.md", "X.md", "Y.md"}},
        {"#a", {"sub/W.md", "X.md", "Y.md"}},
        {" a/ ", {"sub/W.md", "X.md", "Y.md"}},
        {"a/b", {"X.md"}},
        {"a/b/c", {"X.md"}},
        {"ab", {"Z.md"}},
        {"missing", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(paths(index.notes(c.request)), c.expected);
    }
    EXPECT_TRUE(index.tags(*vault.note("Bad.md")).empty());
    EXPECT_TRUE(index.tags(*vault.note("Plain.md")).empty());
}

// A copy is updated beside the index it was made from (the window updates a copy while the
// original is still shown), and outlives it: each must answer for its own notes alone.
TEST(TagIndex, ACopyAnswersOnItsOwnAfterTheOriginalChangesOrGoes) {
    TempDir dir;
    dir.write("X.md", "#a #b");
    dir.write("Y.md", "#a");
    Vault vault(dir.path());
    auto original = std::make_unique<TagIndex>(vault);
    TagIndex copy(*original);
    TagIndex assigned;
    assigned = copy;

    // Only the copy is updated: Y.md now carries "c", and X.md, passed in the second list, drops
    // out of the copy entirely.
    dir.write("Y.md", "#c");
    NoteText changed{*vault.note("Y.md"), Frontmatter::parse("#c")};
    copy.update({changed}, {"X.md"});
    EXPECT_EQ(original->tagCounts(), (std::vector<TagCount>{{"a", 2}, {"b", 1}}));
    // Destroying the original must leave both the copy and the assigned index whole.
    original.reset();

    EXPECT_EQ(copy.tagCounts(), (std::vector<TagCount>{{"c", 1}}));
    EXPECT_EQ(paths(copy.notes("c")), (Strings{"Y.md"}));
    EXPECT_EQ(copy.notes("c").front(), *vault.note("Y.md"));
    EXPECT_EQ(assigned.tagCounts(), (std::vector<TagCount>{{"a", 2}, {"b", 1}}));
    EXPECT_EQ(paths(assigned.notes("a")), (Strings{"X.md", "Y.md"}));
    EXPECT_EQ(assigned.tags(*vault.note("X.md")), (Strings{"a", "b"}));
}

TEST(TagIndex, TheEmptyTagIsListedAndFoundByABlankRequest) {
    TempDir dir;
    // A tag of only "/" becomes the empty tag, which sorts first. A blank request like "  # "
    // finds it here, unlike the empty request in the earlier test, where no note had that tag.
    dir.write("E.md", "---\ntags: [\"/\"]\n---\n");
    dir.write("F.md", "#f");
    Vault vault(dir.path());
    TagIndex index(vault);
    EXPECT_EQ(index.tagCounts(), (std::vector<TagCount>{{"", 1}, {"f", 1}}));
    EXPECT_EQ(paths(index.notes("")), Strings{"E.md"});
    EXPECT_EQ(paths(index.notes("  # ")), Strings{"E.md"});
}

TEST(TagIndex, RebuildReplacesEverythingAndAnEmptyVaultHasNoTags) {
    TempDir dir;
    dir.write("A.md", "#old");
    Vault vault(dir.path());
    TagIndex index(vault);
    ASSERT_EQ(index.tagCounts().size(), 1u);
    dir.write("A.md", "#new");
    index.rebuild(vault);
    EXPECT_EQ(index.tagCounts(), (std::vector<TagCount>{{"new", 1}}));
    EXPECT_TRUE(index.notes("old").empty());

    TempDir empty;
    Vault nothing(empty.path());
    // Rebuilding from another vault clears all state, even for a note of the first vault.
    index.rebuild(nothing);
    EXPECT_TRUE(index.tagCounts().empty());
    EXPECT_TRUE(index.tags(*vault.note("A.md")).empty());
    EXPECT_TRUE(index.notes("new").empty());
}

TEST(TagIndex, NotesOfATagComeInVaultOrderWhateverTheScheduling) {
    TempDir dir;
    // Of the 150 notes, i % 3 gives 50 each to t0, t1 and t2. All of them carry "shared", whose
    // notes must come back in the vault's order.
    for (int i = 0; i < 150; ++i) dir.write("n/Note " + std::to_string(i) + ".md", "#shared #t" + std::to_string(i % 3));
    Vault vault(dir.path());
    TagIndex index(vault);
    EXPECT_EQ(paths(index.notes("shared")), paths(vault.notes()));
    EXPECT_EQ(index.tagCounts(), (std::vector<TagCount>{{"shared", 150}, {"t0", 50}, {"t1", 50}, {"t2", 50}}));
}

}  // namespace
