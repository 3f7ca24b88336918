#include "app/model/doc_stats.hpp"

#include "kit/support/text.hpp"

namespace welmora {

DocStats::DocStats(std::string_view text) {
    // A character is white space when its first code point is (a space followed by a combining
    // mark is still a space; "\r\n" is one character and a line break).
    bool inWord = false;
    for (std::string_view character : text::graphemes(text)) {
        ++characters;
        std::size_t pos = 0;
        bool space = text::isWhitespace(text::decodeUTF8(character, pos));
        if (!space && !inWord) ++words;
        inWord = !space;
    }
    readingMinutes = words == 0 ? 0 : (words + 199) / 200;
}

}  // namespace welmora
