#pragma once
// A node's literal text read where cmark keeps it.
#include <cmark-gfm.h>

#include <string_view>

namespace welmora::MarkdownNode {

// The literal of a text, code, raw HTML or code block node (as cmark_node_get_literal answers it);
// "" for any other node. cmark_node_get_literal makes a NUL-terminated copy of the text the first
// time it is asked for it; this reads the text in place, as cmark's own HTML writer does. Valid
// until the node is changed or freed.
std::string_view literal(cmark_node* node);

}  // namespace welmora::MarkdownNode
