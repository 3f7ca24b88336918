/*
 * Checks CharacterProbe against the full segmentation of graphemeBoundaries. It compares
 * boundaries and the steps of next and previous on every text of three joined pieces. It then
 * checks that find skips a character joined into a larger cluster, and tests the character class
 * helpers isAlphabetic and hasNumericType.
 */
#include "kit/support/character_probe.hpp"
#include "kit/support/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using welmora::text::CharacterProbe;

namespace {

// Pieces whose neighbourhoods exercise the grapheme break rules next to ASCII punctuation.
const std::vector<std::string> kPieces = {
    "a",      "[",      "#",          " ",          "\r",         "\n",         "\u0301" /* combining acute */,
    "\u200D" /* ZWJ */, "\u0600" /* prepend */,     "\u0903" /* spacing mark */, "\u00e9", "\u65e5",
    "\U0001F600",       "\U0001F1E6" /* regional */, "\u1100" /* Hangul L */,      "\u1161" /* Hangul V */,
    "\t",     "\x7f",
};

}  // namespace

// With 18 pieces this runs 18 * 18 * 18 = 5832 texts, covering every pairing of neighbours on both
// sides of a middle piece.
TEST(CharacterProbe, AgreesWithFullSegmentationOnEveryThreePieceText) {
    for (const auto& a : kPieces) {
        for (const auto& b : kPieces) {
            for (const auto& c : kPieces) {
                const std::string s = a + b + c;
                const auto expected = welmora::text::graphemeBoundaries(s);
                const CharacterProbe probe(s);
                for (std::size_t p = 0; p <= s.size(); ++p) {
                    // binary_search needs the expected boundaries in ascending order.
                    const bool want = std::binary_search(expected.begin(), expected.end(), p);
                    // ASSERT stops at the first disagreeing offset, so one broken rule does not
                    // flood the output across thousands of texts.
                    ASSERT_EQ(probe.isBoundary(p), want) << "text pieces [" << a << "][" << b << "][" << c << "] at " << p;
                }
                // Writing the bound as k + 1 < size avoids the unsigned wrap that size() - 1 would
                // give on an empty list.
                for (std::size_t k = 0; k + 1 < expected.size(); ++k) {
                    ASSERT_EQ(probe.next(expected[k]), expected[k + 1]) << s;
                    // next and previous must be exact inverses between adjacent boundaries.
                    ASSERT_EQ(probe.previous(expected[k + 1]), expected[k]) << s;
                }
            }
        }
    }
}

TEST(CharacterProbe, FindsOnlyStandaloneCharacters) {
    struct Case {
        std::string text;
        char c;
        std::size_t expected;
    };
    const std::vector<Case> cases = {
        {"ab#c", '#', 2},
        {"#\u0301 #", '#', 4},          // the first "#" carries a combining mark
        {"\u0600# #", '#', 4},          // the first "#" is joined to a prepended mark
        {"no hash", '#', std::string::npos},
        {"", '#', std::string::npos},
    };
    for (const auto& c : cases) EXPECT_EQ(CharacterProbe(c.text).find(c.c), c.expected) << c.text;
}

TEST(CharacterProbe, CharacterClasses) {
    EXPECT_TRUE(welmora::text::isAlphabetic(U'x'));
    EXPECT_TRUE(welmora::text::isAlphabetic(U'\u65e5'));
    EXPECT_TRUE(welmora::text::isAlphabetic(U'\u2160'));  // Roman numeral one: alphabetic (Nl)
    EXPECT_FALSE(welmora::text::isAlphabetic(U'7'));
    EXPECT_FALSE(welmora::text::isAlphabetic(U'_'));
    EXPECT_TRUE(welmora::text::hasNumericType(U'7'));
    EXPECT_TRUE(welmora::text::hasNumericType(U'\u00bd'));  // vulgar fraction one half
    EXPECT_FALSE(welmora::text::hasNumericType(U'x'));
}
