/*
 * Checks welmora::Regex, which takes ICU pattern syntax and reports match and group positions as
 * byte offsets into the UTF-8 text. It also covers empty matches, starting offsets, invalid
 * patterns, and the step limit that cuts off runaway backtracking.
 */
#include "kit/support/regex.hpp"

#include <gtest/gtest.h>

using welmora::Regex;

TEST(Regex, SpansAreByteRangesOfTheUtf8Text) {
    // "é" is two bytes, "𝄞" four bytes and two UTF-16 units: spans must still cut the UTF-8 text.
    std::string text = "é𝄞 <b>bold</b> ü";
    Regex re("<(\\w+)>", Regex::caseInsensitive);
    auto all = re.findAll(text);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].group(0, text), "<b>");
    EXPECT_EQ(all[0].group(1, text), "b");
    // The match begins after 2 + 4 + 1 = 7 bytes.
    EXPECT_EQ(all[0].whole().begin, std::string("é𝄞 ").size());
}

TEST(Regex, IcuSyntaxCaseAndGroupsThatDidNotTakePart) {
    std::string text = "<IMG src=\"a\"> <img>";
    Regex re(R"re(<img\b(?:\s+src="([^"]*)")?>)re", Regex::caseInsensitive);
    auto all = re.findAll(text);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].group(1, text), "a");
    // The second tag has no src, so group 1 reports that it did not take part, rather than giving
    // an empty span.
    EXPECT_FALSE(all[1].groups[1].matched());
    EXPECT_TRUE(Regex(R"((?<!\!)\[x\])").findFirst("a [x]").has_value());
    EXPECT_FALSE(Regex(R"((?<!\!)\[x\])").findFirst("![x]").has_value());
    // Without caseInsensitive, matching is case-sensitive.
    EXPECT_FALSE(Regex("abc").findFirst("ABC").has_value());
}

TEST(Regex, EmptyMatchesAdvanceAndFindFirstStartsAtOffset) {
    // Empty matches at offsets 0, 1 and 2 are each found once, so the search moves on past each of
    // them.
    EXPECT_EQ(Regex("x*").findAll("ab").size(), 3u);
    auto m = Regex("a").findFirst("a-a", 1);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->whole().begin, 2u);
}

TEST(Regex, InvalidPatternThrows) { EXPECT_THROW(Regex("(unclosed"), welmora::RegexError); }

TEST(Regex, CatastrophicBacktrackingGivesUpInsteadOfHanging) {
    Regex re("(a+)+b");
    re.setStepLimit(50);
    std::string text(40, 'a');
    // On 40 a's the nested quantifier needs far more than 50 steps, and findAll gives up with no
    // matches.
    EXPECT_TRUE(re.findAll(text).empty());
}

TEST(Regex, FindAllCompleteTellsAnExhaustedSearchFromNoMatch) {
    Regex re("(a+)+b");
    re.setStepLimit(50);
    // Matches found before the limit is hit are not handed out as if they were all of them.
    EXPECT_FALSE(re.findAllComplete("ab " + std::string(40, 'a')).has_value());
    auto none = re.findAllComplete("ccc");
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    auto two = Regex("a").findAllComplete("a-a");
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(two->size(), 2u);
}
