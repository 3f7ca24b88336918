#pragma once
// A text node's characters as the note spells them. The parser's smart punctuation turns the
// quotes, dashes and ellipses of a text node's literal into typographic ones; what the note
// names with those characters (a wikilink's target, a tag) is read here instead, as typed.
#include <cmark-gfm.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace welmora {

struct SpelledText {
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    // The node's text as typed: backslash escapes and character references undone, as the
    // parser undoes them, but quotes, "--" and "..." as they stand in the note.
    std::string text;
    // For each byte offset of the node's literal, and its end: the offset in `text` of the
    // character that begins there, or npos inside a character (a typographic one made of several
    // typed characters, a character reference, a multi-byte character).
    std::vector<std::size_t> offsets;

    // The offset in the literal where the typed character at `spelledOffset` begins, or npos
    // when no character of the literal begins there.
    std::size_t literalOffset(std::size_t spelledOffset) const;
};

// What a spelling keeps of a character reference ("&amp;"): the character it stands for, as the
// parser reads it, or the reference as written.
enum class References { undone, kept };

// The text node's characters as typed, found in the source of the tree (MarkdownParser::parse
// keeps it). Nothing when the tree has no source, or when the source around the node's position
// does not spell exactly the node's literal.
std::optional<SpelledText> spelledText(cmark_node* textNode, References references = References::undone);

}  // namespace welmora
