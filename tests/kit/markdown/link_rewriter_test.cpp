/*
 * Checks welmora::LinkRewriter::rename, which rewrites wikilinks whose target matches one of a set
 * of old names to a new name, and reports the new text with a count of the links it changed. The
 * table shows what matching ignores (case, spaces around the target, a folder part) and what it
 * keeps (heading, block and alias suffixes). It also shows what is never rewritten: code spans,
 * fenced blocks, `.md` names, Markdown links and tags. Separate tests cover lowercasing of
 * non-ASCII old names and the error thrown for a new target that could not be read back as the
 * same link.
 */
#include "kit/markdown/link_rewriter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace LinkRewriter = welmora::LinkRewriter;

namespace {

// Old names are stored lowercased, so "[[Folder/Old#^b1]]" matches "folder/old" and comes out as
// "[[New Name#^b1]]" with the folder gone.
const std::set<std::string, std::less<>> kOld = {"old", "folder/old"};
const std::string kNew = "New Name";

}  // namespace

TEST(LinkRewriter, RenameTable) {
    struct Case {
        std::string input;
        std::string expected;
        int count;
    };
    // Each count is the number of links rewritten, e.g. 3 when [[Old]], [[OLD]] and ![[old]] all
    // match; spaces before '#' are dropped but those around '|' stay.
    const std::vector<Case> cases = {
        {"[[Old]]", "[[New Name]]", 1},
        {"![[old]]", "![[New Name]]", 1},
        {"[[ Old ]]", "[[New Name]]", 1},
        {"[[Old]] and [[OLD]] and ![[old]]", "[[New Name]] and [[New Name]] and ![[New Name]]", 3},
        {"[[Old#Intro|see here]]", "[[New Name#Intro|see here]]", 1},
        {"[[Old #Intro | x]]", "[[New Name#Intro | x]]", 1},
        {"[[Folder/Old#^b1]]", "[[New Name#^b1]]", 1},
        {"[[Old|a|b]]", "[[New Name|a|b]]", 1},
        {"[[Old.md]] [[Older]] [[#Old]]", "[[Old.md]] [[Older]] [[#Old]]", 0},
        {"[Old](Old.md) #old", "[Old](Old.md) #old", 0},
        {"`[[Old]]`", "`[[Old]]`", 0},
        {"``[[Old]]``", "``[[New Name]]``", 1},
        {"`x` [[Old]] `y", "`x` [[New Name]] `y", 1},
        {"a ` b [[Old]]\n[[Old]]", "a ` b [[Old]]\n[[New Name]]", 1},  // an open backquote ends with its line
        {"[[Old [[Old]]", "[[Old [[New Name]]", 1},
        {"[[Old]]]", "[[New Name]]]", 1},
        {"no links here", "no links here", 0},
        {"[[Old]]\n", "[[New Name]]\n", 1},
        {"[[Old]]\r\nnext [[old]]\r\n", "[[New Name]]\r\nnext [[New Name]]\r\n", 2},
        {"---\nup: \"[[Old]]\"\n---\n", "---\nup: \"[[New Name]]\"\n---\n", 1},  // frontmatter is plain text here
        {"```\n[[Old]]\n~~~\n[[Old]]\n```\n[[Old]]", "```\n[[Old]]\n~~~\n[[Old]]\n```\n[[New Name]]", 1},
        {"  ~~~ js\n[[Old]]\n  ~~~\n[[Old]]", "  ~~~ js\n[[Old]]\n  ~~~\n[[New Name]]", 1},
        {"````\n[[Old]]\n```\n[[Old]]", "````\n[[Old]]\n```\n[[New Name]]", 1},
        {"```\n[[Old]]", "```\n[[Old]]", 0},  // an unclosed fence runs to the end
        {"[[Ol\u0308d]] [[Old]]", "[[Ol\u0308d]] [[New Name]]", 1},
        {"[[\u00d6ld]]", "[[\u00d6ld]]", 0},
        {"", "", 0},
    };
    for (const auto& c : cases) {
        const auto result = LinkRewriter::rename(c.input, kOld, kNew);
        EXPECT_EQ(result.content, c.expected) << c.input;
        EXPECT_EQ(result.replacements, c.count) << c.input;
    }
}

// Uppercase Ö folds to ö for the match, while ß is already lowercase and is kept.
TEST(LinkRewriter, NonAsciiOldTargetsMatchLowercased) {
    const std::set<std::string, std::less<>> old = {"gr\u00f6\u00dfe"};
    const auto result = LinkRewriter::rename("[[GR\u00d6\u00dfE]] [[Gr\u00f6\u00dfe#x]]", old, "Size");
    EXPECT_EQ(result.content, "[[Size]] [[Size#x]]");
    EXPECT_EQ(result.replacements, 2);
}

TEST(LinkRewriter, RefusesTargetsThatCannotStandInsideALink) {
    const std::vector<std::string> bad = {
        "a]]b", "a|b", "a#b", "a\nb", "a\r\nb", "a\u2028b", "a[[b", "a]", "", "   ",
    };
    const std::string text = "[[Old]] stays";
    // Each bad target must throw InvalidLinkTargetError, with a message ending in the target
    // exactly as given.
    for (const auto& target : bad) {
        try {
            LinkRewriter::rename(text, kOld, target);
            ADD_FAILURE() << "accepted " << target;
        } catch (const welmora::InvalidLinkTargetError& e) {
            EXPECT_EQ(std::string(e.what()), "invalid link target: " + target);
        }
    }
    // Brackets and other punctuation that still read back as the same target are fine.
    for (const std::string target : {"[x", "a]b", "Notes/2024 (draft)", "!important", "caf\u00e9"}) {
        const auto result = LinkRewriter::rename(text, kOld, target);
        EXPECT_EQ(result.content, "[[" + target + "]] stays");
    }
}
