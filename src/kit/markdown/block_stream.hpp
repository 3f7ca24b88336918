#pragma once
// A note's top-level blocks, as the parse of its whole text has them, handed over a few at a time
// from the parses of its parts: the syntax tree of a big note never stands in memory whole.
//
// A part is parsed on its own wherever that cannot change a block or an inline of the whole
// text's tree. Between blocks, that is wherever a top-level block begins on a line of its own:
// block structure is decided line by line, so every top-level block before such a line is the
// same in the part's parse as in the whole's. Within a paragraph too long for one part, at the
// start of a line (or after a space in a line) where no inline construct of the paragraph is
// left open: no bracket, code span, raw HTML, math or link destination begun and not closed, and
// no emphasis or quotation mark that a later one could still pair with, as the parser itself
// reports when it reaches that place. A long top-level list between two of its items, handed
// over as lists of some of its items: what a visitor reads of them (links, tags, headings,
// chips) is what the whole list gives. What cannot be cut so (a long table or quote, a
// paragraph whose constructs stay open, a text with link reference definitions, which reach the
// whole text) is parsed whole.
#include <cmark-gfm.h>

#include <cstddef>
#include <string_view>

namespace welmora {

// What part of a top-level block a visit hands over: all of it, or one piece of a paragraph too
// long to parse at once (the pieces' children, in order, are the paragraph's children; the
// break between two pieces cut between lines is the last child of the first).
enum class BlockPart { whole, first, middle, last };

// Where a block stands in the text: its lines, from the first byte of its first to the end of
// its last (its line break included), when the parser tells them.
struct BlockPlace {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool known = false;
};

class BlockVisitor {
public:
    virtual ~BlockVisitor() = default;
    // `block` is a child of the document node of the tree it belongs to; the tree is freed after
    // the call.
    virtual void block(cmark_node* block, BlockPart part) = 0;
    // A visitor that answers true is handed each block with its place instead.
    virtual bool wantsPlaces() const { return false; }
    virtual void placedBlock(cmark_node* block, BlockPart part, const BlockPlace& /*place*/) { this->block(block, part); }
};

namespace MarkdownParser {

// About how many bytes a part holds. A text no longer than this is parsed whole, in one part. A
// part's tree takes up to ten times its text where links and tags are dense, and the largest
// note an agent writes (2 MiB) is read in parts of this size, so that its tree stays a small part
// of what the write holds; a larger part saves nothing measurable.
inline constexpr std::size_t kPartSize = std::size_t{1} << 18;

// Hands `visitor` the top-level blocks of `text`'s tree, in order, parsing `text` a part of
// about `partSize` bytes at a time (the parts' trees are freed as it goes).
void forEachBlock(std::string_view text, BlockVisitor& visitor, std::size_t partSize = kPartSize);

}  // namespace MarkdownParser
}  // namespace welmora
