#include "kit/markdown/plain_text.hpp"

#include "kit/markdown/node_literal.hpp"
#include "kit/markdown/parser.hpp"

namespace welmora::MarkdownText {
namespace {

void appendLiteral(std::string& out, cmark_node* node) {
    out += MarkdownNode::literal(node);
}

}  // namespace

// Walks with cmark's iterator rather than recursion, so deeply nested input cannot exhaust the stack.
void appendPlainText(std::string& out, cmark_node* node) {
    // Most headings hold one text node: its literal is the whole plain text.
    if (cmark_node* only = cmark_node_first_child(node);
        only != nullptr && only == cmark_node_last_child(node) && cmark_node_get_type(only) == CMARK_NODE_TEXT &&
        !MarkdownParser::isStrikethrough(node)) {
        appendLiteral(out, only);
        return;
    }
    cmark_iter* iter = cmark_iter_new(node);
    for (cmark_event_type ev; (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
        cmark_node* current = cmark_iter_get_node(iter);
        switch (cmark_node_get_type(current)) {
            case CMARK_NODE_TEXT:
            case CMARK_NODE_HTML_INLINE: appendLiteral(out, current); break;
            case CMARK_NODE_CODE:
                out += '`';
                appendLiteral(out, current);
                out += '`';
                break;
            case CMARK_NODE_SOFTBREAK: out += ' '; break;
            case CMARK_NODE_LINEBREAK: out += '\n'; break;
            default:
                // Strikethrough marks both its entry and its exit.
                if (MarkdownParser::isStrikethrough(current)) out += '~';
                break;
        }
    }
    cmark_iter_free(iter);
}

std::string plainText(cmark_node* node) {
    std::string out;
    appendPlainText(out, node);
    return out;
}

}  // namespace welmora::MarkdownText
