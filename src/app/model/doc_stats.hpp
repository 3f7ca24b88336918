#pragma once
// Word, character and reading-time counts of the editor's text, for the status bar.
#include <cstdint>
#include <string_view>

namespace welmora {

struct DocStats {
    std::int64_t words = 0;           // maximal runs of characters that are not white space, but
                                      // for runs of ASCII punctuation alone (Markdown's "#", "-", ">")
    std::int64_t characters = 0;      // user-perceived characters (grapheme clusters)
    std::int64_t readingMinutes = 0;  // words / 200 rounded up; 0 only without words

    DocStats() = default;
    explicit DocStats(std::string_view text);

    friend bool operator==(const DocStats&, const DocStats&) = default;
};

}  // namespace welmora
