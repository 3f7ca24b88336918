/*
 * Checks the smart punctuation rewrite and its inverse. apply is driven by a table of inputs and
 * expected outputs. straighten is checked against text the Markdown parser itself has rewritten,
 * so it must undo exactly what the parser produces. Both are expected to pass through empty input
 * and characters they do not rewrite.
 */
#include "kit/markdown/parser.hpp"
#include "kit/markdown/smart_typography.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace SmartTypography = welmora::SmartTypography;
namespace MarkdownParser = welmora::MarkdownParser;
using welmora::MarkdownDocument;

// Dash and dot runs are read greedily from the left. Four hyphens give an em dash and a leftover
// hyphen; five give an em dash then an en dash. Four dots give an ellipsis and one dot. A quote's
// direction depends on the character before it in the input.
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

// The parser's smart punctuation turned back into what was typed, through the real parser.
TEST(SmartTypography, StraightenGivesBackWhatTheParserChanged) {
    const std::vector<std::string> typed = {
        "Don't panic", "'90s \"quoted\" and 'single'", "a--b", "a---b", "a----b", "a-----b", "Notes...", "wait......",
        "\"", "it's--now...done",
    };
    for (const std::string& text : typed) {
        SCOPED_TRACE(text);
        const MarkdownDocument document = MarkdownParser::parse(text);
        // The root's first child is the paragraph, and its first child is the text run. The ASSERT
        // stops this case before a null node's literal would be read.
        cmark_node* run = cmark_node_first_child(cmark_node_first_child(document.root()));
        ASSERT_NE(run, nullptr);
        const std::string parsed = cmark_node_get_literal(run);
        EXPECT_NE(parsed, text);
        EXPECT_EQ(SmartTypography::straighten(parsed), text);
    }
    // Characters the parser never substitutes, such as accented letters, bullets and per-mille
    // signs, must come back from straighten unchanged.
    EXPECT_EQ(SmartTypography::straighten("plain \u00e9 \u2022 \u2030 text"), "plain \u00e9 \u2022 \u2030 text");
    EXPECT_EQ(SmartTypography::straighten(""), "");
}
