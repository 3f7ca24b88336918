/*
 * Reads the literal text of a cmark node in place, as a view over the chunk where its node kind
 * keeps it.
 */
#include "kit/markdown/node_literal.hpp"

#include <cmark-gfm/node.h>

namespace welmora::MarkdownNode {
namespace {

std::string_view view(const cmark_chunk& chunk) {
    // A chunk with no data or a length of zero or less gives an empty view, never a pointer cast
    // over nothing.
    if (chunk.data == nullptr || chunk.len <= 0) return {};
    return {reinterpret_cast<const char*>(chunk.data), static_cast<std::size_t>(chunk.len)};
}

}  // namespace

std::string_view literal(cmark_node* node) {
    if (node == nullptr) return {};
    // The node kinds whose literal cmark_node_get_literal answers, and where it keeps it.
    switch (node->type) {
        case CMARK_NODE_HTML_BLOCK:
        case CMARK_NODE_TEXT:
        case CMARK_NODE_HTML_INLINE:
        case CMARK_NODE_CODE:
        case CMARK_NODE_FOOTNOTE_REFERENCE: return view(node->as.literal);
        case CMARK_NODE_CODE_BLOCK: return view(node->as.code.literal);
        default: return {};
    }
}

}  // namespace welmora::MarkdownNode
