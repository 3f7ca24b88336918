/*
 * Checks the Unicode text helpers: trimming, locale-independent lower-casing, NFC and fold keys,
 * grapheme clusters, UTF-8 validation and UTF-16 conversion, and character classes. It also checks
 * natural ordering and its sort keys, line splitting, and splice, which applies ordered byte-range
 * replacements to a string.
 */
#include "kit/support/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace welmora::text;

TEST(Text, TrimRemovesSpaceSeparatorsAndTabsButNotLineBreaks) {
    EXPECT_EQ(trim("  a b\t"), "a b");
    EXPECT_EQ(trim("\u00A0\u2003x\u3000"), "x");  // no-break space, em space, ideographic space
    EXPECT_EQ(trim("\nx\n"), "\nx\n");
    // A string of only spaces and tabs trims to empty.
    EXPECT_EQ(trim(" \t "), "");
    // trimWhitespace also removes line feeds and carriage returns.
    EXPECT_EQ(trimWhitespace("\n x \r\n"), "x");
}

TEST(Text, LowercaseIsLocaleIndependentFullMapping) {
    EXPECT_EQ(lowercase("HeLLo"), "hello");
    EXPECT_EQ(lowercase("GRÖSSE"), "grösse");
    EXPECT_EQ(lowercase("İ"), "i\u0307");  // root locale, not Turkish
    EXPECT_EQ(lowercase("ΣΑΣ"), "σας");    // final sigma
}

TEST(Text, NfcMakesCanonicallyEquivalentStringsEqual) {
    EXPECT_EQ(nfc("e\u0301"), "\u00e9");
    // foldKey both lower-cases and composes, so an upper-case E followed by a combining acute
    // equals a precomposed é.
    EXPECT_EQ(foldKey("E\u0301cole"), foldKey("\u00e9cole"));
}

TEST(Text, GraphemeClusters) {
    EXPECT_EQ(graphemeCount("abc"), 3u);
    EXPECT_EQ(graphemeCount("e\u0301x"), 2u);
    EXPECT_EQ(graphemeCount("\U0001F468\u200D\U0001F469\u200D\U0001F467"), 1u);  // family emoji
    // "\r\n" is a single cluster, so four code points make three clusters.
    EXPECT_EQ(graphemeCount("a\r\nb"), 3u);
    auto g = graphemes("[\u0308[");
    ASSERT_EQ(g.size(), 2u);
    // The combining diaeresis attaches to the bracket before it.
    EXPECT_EQ(g[0], "[\u0308");
}

TEST(Text, Utf8ValidityAndUtf16RoundTrip) {
    EXPECT_TRUE(isValidUTF8("plain \u00e9 \U0001F600"));
    EXPECT_FALSE(isValidUTF8(std::string("\xff\xfe", 2)));
    EXPECT_FALSE(isValidUTF8(std::string("a\xc3", 2)));
    // Long ASCII runs are skipped in words: a bad or cut sequence must still be found at every
    // offset around a word's edge, and a good one accepted there.
    for (std::size_t lead = 0; lead < 20; ++lead) {
        const std::string ascii(lead, 'a');
        EXPECT_TRUE(isValidUTF8(ascii + "\u00e9" + ascii + "\U0001F600")) << lead;
        EXPECT_FALSE(isValidUTF8(ascii + std::string("\xff", 1) + ascii)) << lead;
        EXPECT_FALSE(isValidUTF8(ascii + std::string("\xe2\x82", 2))) << lead;
        // C0 AF is an overlong two-byte form, and the eight letters after it put more ASCII behind
        // the bad sequence.
        EXPECT_FALSE(isValidUTF8(ascii + std::string("\xc0\xaf", 2) + "abcdefgh")) << lead;  // overlong
        EXPECT_FALSE(isValidUTF8(ascii + std::string("\xed\xa0\x80", 3) + "abcdefgh")) << lead;  // surrogate
    }
    std::string s = "x\u00e9\U0001F600";
    // x and é are one UTF-16 unit each and the emoji is a surrogate pair: 1 + 1 + 2 = 4.
    EXPECT_EQ(toUTF16(s).size(), 4u);
    EXPECT_EQ(fromUTF16(toUTF16(s)), s);
}

TEST(Text, CharacterProperties) {
    EXPECT_TRUE(isAlphanumeric(U'\u00df'));
    // Combining marks count as alphanumeric.
    EXPECT_TRUE(isAlphanumeric(U'\u0301'));  // combining mark
    EXPECT_TRUE(isAlphanumeric(U'\u0663'));  // Arabic-Indic digit
    EXPECT_FALSE(isAlphanumeric(U'_'));
    EXPECT_FALSE(isAlphanumeric(U'\U0001F600'));
    EXPECT_TRUE(isSpaceOrTab(U'\u2009'));
    EXPECT_FALSE(isSpaceOrTab(U'\n'));
}

TEST(Text, NaturalOrderComparesDigitRunsByValueAndIgnoresCase) {
    std::vector<std::string> names = {"Note 10.md", "note 1.md", "Note 2.md", "a/b.md", "B.md"};
    std::stable_sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return naturalLess(a, b); });
    // Digit runs compare by value (1 < 2 < 10) and letters compare without case, so "a/b.md" comes
    // before "B.md". stable_sort keeps ties in their input order.
    EXPECT_EQ(names, (std::vector<std::string>{"a/b.md", "B.md", "note 1.md", "Note 2.md", "Note 10.md"}));
    EXPECT_EQ(naturalCompare("abc", "ABC"), 0);
}

TEST(Text, SplitLinesCutsAtEveryLineFeed) {
    using Lines = std::vector<std::string_view>;
    const std::vector<std::pair<std::string_view, Lines>> cases = {
        {"", {""}},
        {"a", {"a"}},
        {"a\n", {"a", ""}},
        {"a\nb", {"a", "b"}},
        {"\n\n", {"", "", ""}},
        {"a\r\nb", {"a\r", "b"}},  // only "\n" cuts
    };
    // n line feeds give n + 1 pieces, and the empty string gives one empty line.
    for (const auto& [input, expected] : cases) EXPECT_EQ(splitLines(input), expected) << input;
}

TEST(Text, NaturalSortKeysOrderAsNaturalCompare) {
    const std::vector<std::string> names = {"", "a", "A", "a.md", "b", "Note 2.md", "note 10.md", "Note 010.md",
                                            "Note 9b.md", "x/Note 1.md", "x/note 1.md", "été.md",
                                            "ete.md", "été.md", "日記.md", "z 100", "z 99",
                                            "Zebra", "Ångström", "10", "9"};
    for (const std::string& a : names) {
        for (const std::string& b : names) {
            // For every ordered pair, including duplicates such as the two "été.md", a plain byte
            // comparison of the keys must give the same sign as naturalCompare.
            const std::string keyA = naturalSortKey(a), keyB = naturalSortKey(b);
            const int byKey = keyA < keyB ? -1 : (keyB < keyA ? 1 : 0);
            const int byCompare = naturalCompare(a, b);
            EXPECT_EQ(byKey, byCompare < 0 ? -1 : (byCompare > 0 ? 1 : 0)) << "'" << a << "' vs '" << b << "'";
        }
    }
}

TEST(Text, SpliceAppliesOrderedEditsToTheOriginalBytes) {
    struct Case {
        std::string original;
        std::vector<Replacement> edits;
        std::string expected;
    };
    // Each edit is a begin and an end byte offset into the original, plus its replacement. In the
    // last case é is bytes 3 to 5, so "!" at 5 stays and the insertion at 6 lands at the end.
    const std::vector<Case> cases = {
        {"abc", {}, "abc"},
        {"", {{0, 0, "new"}}, "new"},
        {"see Alpha and Beta", {{4, 9, "[[Alpha]]"}, {14, 18, "[[Beta]]"}}, "see [[Alpha]] and [[Beta]]"},
        {"keep <b>drop</b> keep", {{5, 16, ""}}, "keep  keep"},
        // Insertions at one place go in in their order; edits touching end to end both apply.
        {"one\ntwo", {{4, 4, "## A\n"}, {4, 4, "## B\n"}}, "one\n## A\n## B\ntwo"},
        {"abcd", {{0, 2, "X"}, {2, 4, "Y"}}, "XY"},
        {"caf\u00e9!", {{3, 5, "e"}, {6, 6, "?"}}, "cafe!?"},
    };
    for (const Case& c : cases) EXPECT_EQ(splice(c.original, c.edits), c.expected) << c.original;
}
