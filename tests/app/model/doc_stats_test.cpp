/*
 * Table-driven test of DocStats: each case gives a text with the words, characters and reading
 * minutes it must yield. The cases cover white space, CRLF, combining marks, emoji sequences, the
 * no-break space, Markdown marks standing alone and the minute boundary. Finally, an empty text
 * must equal a default DocStats.
 */
#include "app/model/doc_stats.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using welmora::DocStats;

// Builds n distinct words separated by single spaces, e.g. words(3) is "w0 w1 w2". All of it is
// ASCII, so its byte size is its character count.
std::string words(int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += (i ? " w" : "w") + std::to_string(i);
    return text;
}

struct StatsCase {
    const char* name;
    std::string text;
    std::int64_t words;
    std::int64_t characters;
    std::int64_t minutes;
};

TEST(DocStats, CountsWordsCharactersAndMinutes) {
    // The last two cases pin the rounding: 200 words take one minute and 201 take two, so partial
    // minutes count up.
    const StatsCase cases[] = {
        {"empty", "", 0, 0, 0},
        {"white space only", " \t\n  ", 0, 5, 0},
        {"tab, line break and two spaces", "one\ttwo\nthree  four", 4, 19, 1},
        {"carriage return and line feed are one character", "a\r\nb", 2, 3, 1},
        {"combining marks belong to their letter", "cafe\xCC\x81 au lait", 3, 12, 1},
        {"a combining mark after a space stays a space", "a \xCC\x81" "b", 2, 3, 1},
        {"emoji with a skin tone and a family are one character each",
         "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD ok \xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 3, 6,
         1},
        {"no-break space separates words", "a\xC2\xA0" "b", 2, 3, 1},
        // Markdown's marks standing alone are no words; punctuation inside a word is part of it.
        {"a heading's hashes", "# Heading", 1, 9, 1},
        {"list, quote, rule and table marks", "- one\n> two\n---\n| three | four |\n1. five", 6, 40, 1},
        {"marks around a word", "**bold** `code` [[link]] #tag e.g. it's", 6, 39, 1},
        {"marks alone", "# ## --- * > | :", 0, 16, 0},
        {"a mark beyond ASCII is a word", "a \xE2\x80\x94 b", 3, 5, 1},
        {"200 words read in one minute", words(200), 200, static_cast<std::int64_t>(words(200).size()), 1},
        {"201 words read in two minutes", words(201), 201, static_cast<std::int64_t>(words(201).size()), 2},
    };
    for (const auto& c : cases) {
        DocStats stats(c.text);
        // Each message carries the case's name, so a failure says which row broke.
        EXPECT_EQ(stats.words, c.words) << c.name;
        EXPECT_EQ(stats.characters, c.characters) << c.name;
        EXPECT_EQ(stats.readingMinutes, c.minutes) << c.name;
    }
    EXPECT_EQ(DocStats(""), DocStats());
}

}  // namespace
