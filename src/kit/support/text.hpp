#pragma once
// Unicode text helpers shared by the whole program. Strings are UTF-8 std::string;
// ICU supplies grapheme clusters, case mapping, normalization, properties and collation.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace welmora::text {

// True for a Unicode space separator (general category Zs) or a tab. Line breaks are not spaces.
bool isSpaceOrTab(char32_t c);

// Removes spaces and tabs (Zs and U+0009) at both ends; line breaks stay.
std::string trim(std::string_view s);
std::string_view trimView(std::string_view s);

// Removes all Unicode white space (including line breaks) at both ends.
std::string trimWhitespace(std::string_view s);

// Full Unicode lowercase mapping in the root locale (locale-independent).
std::string lowercase(std::string_view s);

// Full Unicode case folding (the default folding, as case-insensitive matching compares text).
std::string caseFold(std::string_view s);

// Canonical composition (NFC). Keys compared "without regard to canonical equivalence" go through this.
std::string nfc(std::string_view s);

// NFC, then lowercase: the key under which names are compared case- and form-insensitively.
std::string foldKey(std::string_view s);

// Whether the bytes are well-formed UTF-8.
bool isValidUTF8(std::string_view s);

// Byte offsets of the extended grapheme cluster boundaries, starting with 0 and ending with s.size().
std::vector<std::size_t> graphemeBoundaries(std::string_view s);

// The string split into extended grapheme clusters (user-perceived characters).
std::vector<std::string_view> graphemes(std::string_view s);

// Number of user-perceived characters.
std::size_t graphemeCount(std::string_view s);

// Decodes one code point at `pos`, advancing it; malformed bytes decode as U+FFFD.
char32_t decodeUTF8(std::string_view s, std::size_t& pos);
void appendUTF8(std::string& out, char32_t c);

// Code point properties.
bool isAlphanumeric(char32_t c);  // general category L*, M* or N*
bool isLetter(char32_t c);        // L*
bool isNumber(char32_t c);        // N*
bool isWhitespace(char32_t c);    // Unicode White_Space

// Conversion to and from UTF-16 for ICU interfaces that count UTF-16 units.
std::u16string toUTF16(std::string_view s);
std::string fromUTF16(std::u16string_view s);

// Natural order, as a file list shows names: current locale, case-insensitive letters, digit
// runs by value.
// Returns <0, 0, >0.
int naturalCompare(std::string_view a, std::string_view b);
inline bool naturalLess(std::string_view a, std::string_view b) { return naturalCompare(a, b) < 0; }
// A key whose byte order (std::string's <) is natural order: equal keys for texts that compare
// equal. Sorting many names is much cheaper through keys made once than through comparisons.
std::string naturalSortKey(std::string_view s);

// ASCII-only helpers for protocol text.
std::string asciiLower(std::string_view s);
bool isASCII(std::string_view s);  // every byte below 0x80
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
// The lines of a text, cut at every "\n" (which no line keeps): a text ending in "\n" ends in an
// empty line, and the empty text is one empty line.
std::vector<std::string_view> splitLines(std::string_view s);
// The pieces between the separators, empty ones left out: "/a//b/" gives "a" and "b".
std::vector<std::string_view> splitNonEmpty(std::string_view s, char separator);

// One edit for splice: the bytes [begin, end) of the text give way to `text` (an empty range
// inserts it at `begin`).
struct Replacement {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string text;
};

// Applies many edits to a text in one pass, so rewriting thousands of tags, links or headings
// costs one copy of the text instead of one per edit. `replacements` are byte ranges of
// `original`, in ascending order and not overlapping; insertions at the same place go in in
// their order.
std::string splice(std::string_view original, const std::vector<Replacement>& replacements);

}  // namespace welmora::text
