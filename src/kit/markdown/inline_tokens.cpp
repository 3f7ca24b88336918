/*
 * Scans a text run by byte offset for the dialect's inline tokens: tag runs after "#", "=="
 * highlight marks and "[^id]" footnote references. Tags and highlights are read through a
 * CharacterProbe, which tells whether a byte is a character of its own and where the next
 * character begins. Footnote references are found in the raw bytes instead. highlightAt relies on
 * findHighlightMarks to find the closing marks. Whether a "#" may start a tag is decided by the
 * caller, using followsWhitespace, before it calls tagEnd.
 */
#include "kit/markdown/inline_tokens.hpp"

#include "kit/support/text.hpp"

namespace welmora::InlineTokens {
namespace {

// Whether the character from `pos` to `next` may continue a tag: "_", "-" or "/" alone, or one
// whose first code point is a letter or a number.
bool continuesTag(std::string_view text, std::size_t pos, std::size_t next) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    // These three bytes continue a tag only when they form a character on their own; a longer
    // character starting with one of them ends the tag.
    if (c == '_' || c == '-' || c == '/') return next == pos + 1;
    // ASCII bytes are tested directly, without decoding.
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const char32_t first = text::decodeUTF8(text, pos);
    return text::isAlphabetic(first) || text::hasNumericType(first);
}

}  // namespace

bool followsWhitespace(const text::CharacterProbe& probe, std::size_t pos) {
    return text::isWhitespace(probe.firstCodePointBefore(pos));
}

std::size_t tagEnd(const text::CharacterProbe& probe, std::size_t hash) {
    const std::string_view text = probe.text();
    const std::size_t n = text.size();
    // A "#" that is the text's last byte starts no tag. For example, "#a-b c" ends at the space,
    // giving the run "a-b", while "#1a" answers `hash`.
    if (!probe.isCharacter(hash, '#') || hash + 1 >= n) return hash;
    std::size_t at = hash + 1;
    if (!text::isAlphabetic(text::decodeUTF8(text, at))) return hash;
    std::size_t end = hash + 1;
    while (end < n) {
        const std::size_t next = probe.next(end);
        if (!continuesTag(text, end, next)) break;
        end = next;
    }
    return end;
}

std::size_t findHighlightMarks(const text::CharacterProbe& probe, std::size_t from) {
    const std::string_view text = probe.text();
    // Searching again from k + 1 lets "===" try its second and third bytes after rejecting the
    // first pair.
    for (std::size_t k = text.find("==", from); k != std::string_view::npos; k = text.find("==", k + 1)) {
        if (probe.isCharacter(k, '=') && probe.isCharacter(k + 1, '=')) return k;
    }
    return std::string_view::npos;
}

HighlightMarks highlightAt(const text::CharacterProbe& probe, std::size_t marks) {
    const std::string_view text = probe.text();
    const std::size_t n = text.size();
    std::size_t after = marks + 2;
    // An opening needs a non-whitespace character right after the marks.
    const bool textFollows = after < n && !text::isWhitespace(text::decodeUTF8(text, after));
    const std::size_t close = findHighlightMarks(probe, marks + 2);
    HighlightMarks out;
    if (close == std::string_view::npos) {
        // With no closer in this text, a highlight may still close later if text follows the marks
        // or the marks end the text.
        out.mayCloseLater = textFollows || marks + 2 == n;
    } else if (textFollows && probe.next(marks + 2) < n && close > marks + 2 &&
               !text::isWhitespace(probe.firstCodePointBefore(close))) {
        // For "==a==", the marks are at 0 and the next character after "a" begins at 3 < 5, so the
        // closer is found at 3, follows "a", and closesAt is 3.
        out.closesAt = close;
    }
    return out;
}

std::optional<FootnoteReference> findFootnoteReference(std::string_view text, std::size_t from) {
    for (std::size_t i = text.find("[^", from); i != std::string_view::npos; i = text.find("[^", i + 1)) {
        // The id runs up to the first "]"; a "[" or a space stops it first.
        std::size_t close = i + 2;
        while (close < text.size() && text[close] != ']' && text[close] != '[' && text[close] != ' ') ++close;
        // An unterminated, interrupted or empty "[^]" is skipped, and the search resumes at the
        // next "[^".
        if (close >= text.size() || text[close] != ']' || close == i + 2) continue;
        // The id is a view into `text`. For example, "[^1]" at 0 gives begin 0, end 4 and id "1".
        return FootnoteReference{i, close + 1, text.substr(i + 2, close - i - 2)};
    }
    return std::nullopt;
}

}  // namespace welmora::InlineTokens
