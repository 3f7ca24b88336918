#pragma once
// Cheap questions about user-perceived characters (extended grapheme clusters) at byte offsets of
// a UTF-8 text. Scanners that look for ASCII punctuation ("[[", "#", quotes) ask whether a byte is
// a whole character of its own; next to an ASCII byte the answer comes from the grapheme-break
// properties of the two neighbouring code points, and only between two non-ASCII code points does
// the probe fall back to a full ICU segmentation of the text (computed once, on first need).
#include <cstddef>
#include <string_view>
#include <vector>

namespace welmora::text {

class CharacterProbe {
public:
    explicit CharacterProbe(std::string_view text) : text_(text) {}

    std::string_view text() const { return text_; }
    std::size_t size() const { return text_.size(); }

    // Whether a character boundary lies at byte offset `pos` (0 and size() always are).
    bool isBoundary(std::size_t pos) const;
    // Whether the byte at `pos` is the ASCII character `c` forming a character on its own.
    bool isCharacter(std::size_t pos, char c) const {
        return pos < text_.size() && text_[pos] == c && isBoundary(pos) && isBoundary(pos + 1);
    }
    // Whether `chars` starts at `pos` as that many single-byte characters.
    bool hasCharacters(std::size_t pos, std::string_view chars) const;
    // Offset of the next boundary after `pos` (pos < size()), i.e. the end of the character there.
    std::size_t next(std::size_t pos) const;
    // Offset of the boundary before `pos` (pos > 0), i.e. the start of the character ending there.
    std::size_t previous(std::size_t pos) const;
    // The first code point of the character ending at `pos` (pos > 0).
    char32_t firstCodePointBefore(std::size_t pos) const;
    // Offset of the first single-byte character `c` at or after `from`, or npos.
    std::size_t find(char c, std::size_t from = 0) const;

private:
    const std::vector<std::size_t>& fullBoundaries() const;

    std::string_view text_;
    mutable std::vector<std::size_t> full_;
    mutable bool haveFull_ = false;
};

// Character classes decided by one code point, as the tag grammar and smart typography use them.
bool isAlphabetic(char32_t c);       // Unicode Alphabetic property
bool hasNumericType(char32_t c);     // numeric type decimal, digit or numeric
// A word character as ICU's regular expressions have it (\w, and so where \b falls): Alphabetic,
// a mark, a decimal digit, connector punctuation ("_"), or a zero-width (non-)joiner.
bool isRegexWordCharacter(char32_t c);

}  // namespace welmora::text
