/*
 * Checks how heading text becomes an anchor id, and how repeated ids are made unique. Slug::make
 * maps one heading text to an id and falls back to "section" when no letter or digit survives.
 * HeadingSlugs remembers every id it has given out across calls on one instance. Each case
 * therefore starts from a fresh instance, because ids from an earlier case would shift the
 * counters of the next one.
 */
#include "kit/markdown/slug.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using welmora::HeadingSlugs;
namespace Slug = welmora::Slug;

// Each run of punctuation, spaces or emoji becomes a single hyphen, and hyphens at either end are
// dropped. For example, "Q&A 2 + 2" becomes "q-a-2-2", and "  --Intro--  " becomes "intro".
TEST(Slug, MakeTable) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Hello, World!", "hello-world"},
        {"  --Intro--  ", "intro"},
        {"snake_case name", "snake-case-name"},
        {"Q&A 2 + 2", "q-a-2-2"},
        {"Gr\u00f6\u00dfe 2", "gr\u00f6\u00dfe-2"},
        {"\u65e5\u672c\u8a9e \u30ce\u30fc\u30c8", "\u65e5\u672c\u8a9e-\u30ce\u30fc\u30c8"},
        {"Cafe\u0301 au lait", "cafe\u0301-au-lait"},  // combining mark is kept
        {"\u0130stanbul", "i\u0307stanbul"},            // full lowercase mapping, root locale
        {"", "section"},
        {"?!... --", "section"},
        {"\U0001F600", "section"},
        {"Ends with emoji \U0001F600", "ends-with-emoji"},
        {"Use `git`", "use-git"},
        {"v1.2.3", "v1-2-3"},
    };
    // Streaming the input names the failing row, since the loop reports every row under the same
    // test.
    for (const auto& [input, expected] : cases) EXPECT_EQ(Slug::make(input), expected) << input;
}

TEST(Slug, RepeatRuleGivesUniqueIds) {
    struct Case {
        std::vector<std::string> headings;
        std::vector<std::string> ids;
    };
    // In the second row, the third heading's own slug "notes-1" was already taken by the second
    // heading. The counter rule is then applied to it, giving "notes-1-1".
    const std::vector<Case> cases = {
        {{"Notes", "Notes", "Notes"}, {"notes", "notes-1", "notes-2"}},
        // An id already given out is never given again, whichever heading claims it first.
        {{"Notes", "Notes", "Notes 1"}, {"notes", "notes-1", "notes-1-1"}},
        {{"a", "a", "a-1", "a-1", "a"}, {"a", "a-1", "a-1-1", "a-1-2", "a-2"}},
        {{"!!", "??"}, {"section", "section-1"}},
        {{"Notes 1", "Notes", "Notes"}, {"notes-1", "notes", "notes-2"}},
        {{"a-2", "a-1", "a", "a", "a"}, {"a-2", "a-1", "a", "a-3", "a-4"}},
        // Where nothing collides the ids are the plain counters.
        {{"B", "A", "B", "A", "B"}, {"b", "a", "b-1", "a-1", "b-2"}},
    };
    for (const auto& c : cases) {
        // A fresh instance per case, since the set of ids given out grows with every call.
        HeadingSlugs slugs;
        std::vector<std::string> ids;
        for (const auto& h : c.headings) ids.push_back(slugs.uniqueForText(h));
        EXPECT_EQ(ids, c.ids);
    }
    // uniqueForSlug skips the text-to-slug step but shares the same counter rule, so a repeated
    // "a" becomes "a-1".
    HeadingSlugs slugs;
    EXPECT_EQ(slugs.uniqueForSlug("a"), "a");
    EXPECT_EQ(slugs.uniqueForSlug("a"), "a-1");
}
