#include "kit/markdown/smart_typography.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace SmartTypography = welmora::SmartTypography;

TEST(SmartTypography, ApplyTable) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a--b", "a\u2013b"},
        {"a---b", "a\u2014b"},
        {"a----b", "a\u2014-b"},
        {"a-----b", "a\u2014\u2013b"},
        {"well-known", "well-known"},
        {"wait....", "wait\u2026."},
        {"end.", "end."},
        {"\"word\" said", "\u201cword\u201d said"},
        {"he said \"yes\"", "he said \u201cyes\u201d"},
        {"(\"quoted\")", "(\u201cquoted\u201d)"},
        {"it's 1990's", "it\u2019s 1990\u2019s"},
        {"'tis", "\u2018tis"},
        {"a 'b'", "a \u2018b\u2019"},
        {"x--\"y", "x\u2013\u201dy"},  // the character before the quote in the input is a hyphen
        {"\u2014\"y\"", "\u2014\u201cy\u201d"},
        {"\u2013'y", "\u2013\u2019y"},  // dashes do not open single quotes
        {"[\"a\"] {'b'}", "[\u201ca\u201d] {\u2018b\u2019}"},
        {"line\n\"next\"", "line\n\u201cnext\u201d"},
        {"caf\u00e9's", "caf\u00e9\u2019s"},
        {"x-\u0301-", "x-\u0301-"},  // a hyphen carrying a combining mark is another character
        {"no triggers here", "no triggers here"},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(SmartTypography::apply(input), expected) << input;
}
