#pragma once
// The note dialect's inline tokens inside a text run, beyond CommonMark: "==highlight==" marks,
// "#tag" runs and "[^id]" footnote references. These are the one statement of their grammar:
// the renderer writes them, the tag index reads tags with the same scanner.
// All offsets are byte offsets into the text the probe was made for.
#include "kit/support/character_probe.hpp"

#include <cstddef>
#include <optional>
#include <string_view>

namespace welmora::InlineTokens {

// ---- Tags: "#" at the start of a text or after whitespace, then a letter, then letters, digits,
// "_", "-", "/". ----

// Whether the character before `pos` (pos > 0) is whitespace, so that a "#" at `pos` may start a
// tag. At the start of a text the caller decides (what precedes the text is known only to it).
bool followsWhitespace(const text::CharacterProbe& probe, std::size_t pos);

// Where the run of the tag whose "#" is at `hash` ends, or `hash` when no tag starts there (the
// "#" is not a character of its own, or no letter follows it). The run is the text from
// hash + 1 to the answer; where a tag may start at all is the caller's question (above).
std::size_t tagEnd(const text::CharacterProbe& probe, std::size_t hash);

// ---- Highlights: "==" followed by at least two characters, the first not whitespace, up to the
// first later "==" that encloses something and does not follow whitespace. ----

// The first "==" (two characters of their own) at or after `from`, or npos.
std::size_t findHighlightMarks(const text::CharacterProbe& probe, std::size_t from);

struct HighlightMarks {
    // The closing "==" of the highlight opened at the marks, within the same text, or npos.
    std::size_t closesAt = std::string_view::npos;
    // No "==" follows in this text and the marks end the text or precede a non-space: a
    // highlight may open here and close in a later text of the same line.
    bool mayCloseLater = false;
};
// What the "==" at `marks` (two characters of their own) opens within the text.
HighlightMarks highlightAt(const text::CharacterProbe& probe, std::size_t marks);

// ---- Footnote references: "[^id]", the id running to the first "]", with no "[" or space. ----

struct FootnoteReference {
    std::size_t begin = 0;  // the "["
    std::size_t end = 0;    // after the "]"
    std::string_view id;
};
// The first footnote reference starting at or after `from`.
std::optional<FootnoteReference> findFootnoteReference(std::string_view text, std::size_t from);

}  // namespace welmora::InlineTokens
