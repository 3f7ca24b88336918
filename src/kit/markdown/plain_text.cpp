#include "kit/markdown/plain_text.hpp"

#include "kit/markdown/parser.hpp"

namespace welmora::MarkdownText {
namespace {

void appendLiteral(std::string& out, cmark_node* node) {
    if (const char* literal = cmark_node_get_literal(node)) out += literal;
}

void appendChildren(std::string& out, cmark_node* node) {
    for (cmark_node* child = cmark_node_first_child(node); child != nullptr; child = cmark_node_next(child)) {
        appendPlainText(out, child);
    }
}

}  // namespace

void appendPlainText(std::string& out, cmark_node* node) {
    switch (cmark_node_get_type(node)) {
        case CMARK_NODE_TEXT:
        case CMARK_NODE_HTML_INLINE:
            appendLiteral(out, node);
            return;
        case CMARK_NODE_CODE:
            out += '`';
            appendLiteral(out, node);
            out += '`';
            return;
        case CMARK_NODE_SOFTBREAK: out += ' '; return;
        case CMARK_NODE_LINEBREAK: out += '\n'; return;
        default: break;
    }
    if (MarkdownParser::isStrikethrough(node)) {
        out += '~';
        appendChildren(out, node);
        out += '~';
        return;
    }
    appendChildren(out, node);
}

std::string plainText(cmark_node* node) {
    std::string out;
    appendPlainText(out, node);
    return out;
}

}  // namespace welmora::MarkdownText
