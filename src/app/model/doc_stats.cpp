#include "app/model/doc_stats.hpp"

#include "kit/support/text.hpp"

#include <cctype>

namespace welmora {

namespace {

// Markdown's marks standing alone ("#" of a heading, "-" of a list, ">" of a quote, "---", "|"):
// ASCII punctuation, which a word is never made of alone.
bool isMark(std::string_view character) {
    return character.size() == 1 && std::ispunct(static_cast<unsigned char>(character.front()));
}

}  // namespace

DocStats::DocStats(std::string_view text) {
    // A character is white space when its first code point is (a space followed by a combining
    // mark is still a space; "\r\n" is one character and a line break). A word is a run of
    // other characters with at least one that is no mark of Markdown's.
    bool inRun = false;
    bool counted = false;
    for (std::string_view character : text::graphemes(text)) {
        ++characters;
        std::size_t pos = 0;
        const bool space = text::isWhitespace(text::decodeUTF8(character, pos));
        if (space) {
            inRun = false;
            continue;
        }
        if (!inRun) counted = false;
        inRun = true;
        if (!counted && !isMark(character)) {
            ++words;
            counted = true;
        }
    }
    readingMinutes = words == 0 ? 0 : (words + 199) / 200;
}

}  // namespace welmora
