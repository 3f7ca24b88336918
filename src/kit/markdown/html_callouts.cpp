// Block quotes, and the callouts written in place of those that open with a callout's head.
#include "kit/markdown/html_walker.hpp"

namespace welmora::html_walk {

// Callouts can nest, so openCallouts_ is a stack matched by node pointer. On leaving, a node that
// matches the top closes as a callout, and any other node closes as a plain blockquote.
bool Walker::visitBlockQuote(cmark_node* node, bool entering) {
    if (entering) {
        if (!renderCalloutIfPresent(node)) html_ += "<blockquote>\n";
        openScope();
        return true;
    }
    closeScope();
    if (!openCallouts_.empty() && openCallouts_.back().node == node) {
        // This closes the callout-body div; the outer tag depends on whether the callout was
        // written as details or as a div.
        html_ += "</div>\n";
        html_ += openCallouts_.back().foldable ? "</details>\n" : "</div>\n";
        openCallouts_.pop_back();
    } else {
        html_ += "</blockquote>\n";
    }
    return true;
}

// A callout needs the quote's first child to be a paragraph whose first inline is a text node that
// Callout::parse accepts. Otherwise nothing is written and false is returned, so the caller writes
// a plain blockquote.
bool Walker::renderCalloutIfPresent(cmark_node* blockQuote) {
    cmark_node* paragraph = cmark_node_first_child(blockQuote);
    if (paragraph == nullptr || cmark_node_get_type(paragraph) != CMARK_NODE_PARAGRAPH) return false;
    cmark_node* head = cmark_node_first_child(paragraph);
    if (head == nullptr || cmark_node_get_type(head) != CMARK_NODE_TEXT) return false;
    const std::string_view headText = literalOf(head);
    const std::optional<Callout> callout = Callout::parse(headText);
    if (!callout) return false;

    std::string type;
    appendAttribute(type, text::lowercase(callout->type));
    // A collapsed value marks the callout as foldable; when that value is false, the details
    // element starts open.
    const bool foldable = callout->collapsed.has_value();
    if (foldable) {
        html_ += "<details class=\"callout callout-" + type + "\" data-callout=\"" + type + "\"";
        if (!*callout->collapsed) html_ += " open";
        html_ += ">\n<summary class=\"callout-title\">";
    } else {
        html_ += "<div class=\"callout callout-" + type + "\" data-callout=\"" + type + "\">\n<div class=\"callout-title\">";
    }

    // The rest of the head line after its first text run (emphasis, links, code in the title)
    // belongs to the title; the lines after the first break form the body's first paragraph.
    cmark_node* firstBreak = nullptr;
    for (cmark_node* n = cmark_node_next(head); n != nullptr; n = cmark_node_next(n)) {
        const cmark_node_type t = cmark_node_get_type(n);
        if (t == CMARK_NODE_SOFTBREAK || t == CMARK_NODE_LINEBREAK) {
            firstBreak = n;
            break;
        }
    }
    // titleRest is empty when the first break comes straight after the head text, or when no
    // inline follows it at all.
    cmark_node* titleRest = cmark_node_next(head) != firstBreak ? cmark_node_next(head) : nullptr;
    // An explicit title is always written. The default title is used only when the title is empty
    // and no other inline follows on the head line.
    if (!callout->title.empty() || titleRest == nullptr) {
        if (!callout->title.empty()) {
            appendEscaped(html_, callout->title);
        } else {
            appendEscaped(html_, callout->defaultTitle());
        }
    }
    if (titleRest != nullptr) {
        // The space that separated the parsed title from the following inlines is put back when
        // the head text ended with a space or tab.
        if (!callout->title.empty() && !headText.empty() && isASCIISpaceOrTab(headText.back())) html_ += ' ';
        openScope();
        for (cmark_node* n = titleRest; n != firstBreak; n = cmark_node_next(n)) visit(n);
        closeScope();
    }
    html_ += foldable ? "</summary>\n" : "</div>\n";
    html_ += "<div class=\"callout-body\">\n";
    // The inlines after the first break become the body's opening paragraph; a break with nothing
    // after it writes no paragraph.
    if (firstBreak != nullptr && cmark_node_next(firstBreak) != nullptr) {
        html_ += "<p>";
        openScope();
        for (cmark_node* n = cmark_node_next(firstBreak); n != nullptr; n = cmark_node_next(n)) visit(n);
        closeScope();
        html_ += "</p>\n";
    }
    openCallouts_.push_back({blockQuote, foldable});
    // The head paragraph has already been written here and is recorded in skipNode_.
    skipNode_ = paragraph;
    return true;
}

}  // namespace welmora::html_walk
