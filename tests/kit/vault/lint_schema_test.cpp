/*
 * Tests LintSchema, which reads a "lint" mapping from the frontmatter of the vault's root index
 * note into allowed tags, a list of tags of which one is required, and aliases. Each case writes a
 * note into a fresh temporary vault and compares the three fields. Further tests cover the empty
 * schema, the prefix rule of matches, and how a read failure while out of descriptors differs from
 * an index that has no vocabulary.
 */
#include "kit/vault/lint_schema.hpp"

#include "kit/support/error.hpp"
#include "kit/vault/vault.hpp"
#include "support/descriptor_shortage.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>

using welmora::LintSchema;
using welmora::Vault;
using welmora::testing::TempDir;

namespace {

// The extra "other.md" has its own lint block with the tag "wrong", so a case that took a
// vocabulary from any note but the root index would show it in the comparison.
LintSchema schemaOf(const std::string& file, const std::string& content) {
    TempDir dir;
    dir.write(file, content);
    dir.write("other.md", "---\nlint:\n  allowedTags: [wrong]\n---\n");
    Vault vault(dir.path());
    return LintSchema::fromVault(vault);
}

}  // namespace

TEST(LintSchema, ReadsTheVocabularyOfTheRootIndexNote) {
    struct Case {
        const char* label;
        const char* file;
        const char* content;
        LintSchema expected;
    };
    // The expectations show how entries are normalised. Entries are lowercased, and a leading '#'
    // and surrounding spaces and slashes are stripped. One string can give several entries:
    // 'Project, Area' gives two, and '#Type/ Note' gives "type" and "note". Repeats and empties
    // stay in order, and the number 5 becomes "5". "INDEX.md" counts as the root index, but
    // "notes/index.md" and "index.markdown" do not. A lint block that is broken or is no mapping
    // gives the empty schema.
    const Case cases[] = {
        {"lists, flow aliases", "index.md",
         "---\nlint:\n  allowedTags: [project, area, idea]\n  requireOneOf: [project, area]\n"
         "  aliases: {proj: project, Todo: task}\n---\nbody",
         {{"project", "area", "idea"}, {"project", "area"}, {{"proj", "project"}, {"todo", "task"}}}},
        {"one string, any case, hashes", "INDEX.md",
         "---\nlint:\n  allowedTags: Project, Area\n  requireOneOf: '#Type/ Note'\n  aliases:\n    '#Old': ' New/'\n---\n",
         {{"project", "area"}, {"type", "note"}, {{"old", "new"}}}},
        {"entries kept in order with repeats and empties", "index.md",
         "---\nlint:\n  allowedTags: [b, a, b, '#', 5]\n---\n",
         {{"b", "a", "b", "", "5"}, {}, {}}},
        {"non-string alias values in text form", "index.md",
         "---\nlint:\n  aliases: {num: 5, yes-no: true}\n---\n",
         {{}, {}, {{"num", "5"}, {"yes-no", "true"}}}},
        {"aliases that are no mapping leave only them empty", "index.md",
         "---\nlint:\n  allowedTags: [a]\n  aliases: [x, y]\n---\n",
         {{"a"}, {}, {}}},
        {"lint is no mapping", "index.md", "---\nlint: [a, b]\n---\n", {}},
        {"no lint key", "index.md", "---\ntitle: Home\n---\n", {}},
        {"no frontmatter", "index.md", "lint:\n  allowedTags: [a]\n", {}},
        {"broken YAML", "index.md", "---\nlint: {allowedTags: [a\n---\n", {}},
        {"index in a subfolder is an ordinary note", "notes/index.md", "---\nlint:\n  allowedTags: [a]\n---\n", {}},
        {"index.markdown is not the root index", "index.markdown", "---\nlint:\n  allowedTags: [a]\n---\n", {}},
    };
    // Each field is checked on its own, so a failure names both the field and the case label.
    for (const Case& c : cases) {
        LintSchema schema = schemaOf(c.file, c.content);
        EXPECT_EQ(schema.allowedTags, c.expected.allowedTags) << c.label;
        EXPECT_EQ(schema.requireOneOf, c.expected.requireOneOf) << c.label;
        EXPECT_EQ(schema.aliases, c.expected.aliases) << c.label;
    }
}

TEST(LintSchema, EmptyConstantAndTheMatchRule) {
    EXPECT_TRUE(LintSchema::empty().isEmpty());
    EXPECT_FALSE((LintSchema{{}, {}, {{"a", "b"}}}).isEmpty());

    // A tag matches when it equals an entry or begins with an entry followed by '/'. So "projects"
    // and "proj" fail against "project", "area" fails because the entry "area/home" is longer than
    // it, and the empty tag never matches.
    const std::vector<std::string> entries{"project", "area/home"};
    struct Case {
        const char* tag;
        bool matches;
    };
    for (const Case& c : {Case{"project", true}, Case{"project/alpha/x", true}, Case{"projects", false},
                          Case{"area", false}, Case{"area/home/kitchen", true}, Case{"proj", false}, Case{"", false}}) {
        EXPECT_EQ(LintSchema::matches(c.tag, entries), c.matches) << c.tag;
    }

    TempDir dir;
    // A vault whose folder does not exist yields the empty schema rather than an exception.
    Vault missing(dir / "absent");
    EXPECT_TRUE(LintSchema::fromVault(missing).isEmpty());
}

TEST(LintSchema, AnIndexThatCannotBeReadForNowIsNoEmptyVocabulary) {
    // Out of descriptors, the index note says nothing of the vocabulary: reading it fails with an
    // error that says so, where it gave the empty schema (and a lint without the vault's rules).
    // An index that is not text keeps giving the empty schema.
    TempDir dir;
    dir.write("index.md", "---\nlint:\n  allowedTags: [project]\n---\n");
    Vault vault(dir.path());
    bool temporary = false;
    // If nothing throws during the shortage, temporary stays false and the check below fails.
    welmora::testing::withoutDescriptors([&] {
        try {
            (void)LintSchema::fromVault(vault);
        } catch (const welmora::IOError& error) {
            temporary = error.isTemporary();
        }
    });
    EXPECT_TRUE(temporary);
    EXPECT_EQ(LintSchema::fromVault(vault).allowedTags, std::vector<std::string>{"project"});
    // Bytes that are not text make the same index give the empty schema instead of an error.
    dir.write("index.md", "---\nlint:\n  allowedTags: [project]\n---\n\xff\xfe");
    EXPECT_TRUE(LintSchema::fromVault(vault).isEmpty());
}
