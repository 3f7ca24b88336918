/*
 * Walks a parsed Markdown tree to collect wikilinks found in text runs and in-vault Markdown link
 * destinations. It also decides which destinations are external by their URI scheme, and parses a
 * whole note's wikilinks by dropping its frontmatter before parsing.
 */
#include "kit/vault/link_extraction.hpp"

#include "kit/markdown/frontmatter.hpp"
#include "kit/markdown/parser.hpp"
#include "kit/support/text.hpp"

#include <array>
#include <cstring>
#include <variant>

namespace welmora {

void LinkExtractor::walk(cmark_node* document) {
    if (document == nullptr) return;
    cmark_iter* iter = cmark_iter_new(document);
    cmark_event_type event;
    // Only enter events are handled, so each node is visited once. Exit events for containers are
    // skipped.
    while ((event = cmark_iter_next(iter)) != CMARK_EVENT_DONE) {
        if (event != CMARK_EVENT_ENTER) continue;
        cmark_node* node = cmark_iter_get_node(iter);
        switch (cmark_node_get_type(node)) {
            case CMARK_NODE_TEXT:
                if (!MarkdownParser::isMath(node)) visitText(node);  // math is TeX, not prose
                break;
            case CMARK_NODE_LINK:
                visitLink(node);  // the iterator then goes on into the link's text
                break;
            default:
                break;
        }
    }
    // The iterator is freed only after the loop. The tree itself belongs to the caller.
    cmark_iter_free(iter);
}

void LinkExtractor::visitText(cmark_node* node) {
    const char* literal = cmark_node_get_literal(node);
    // Every wikilink holds "[["; most text runs hold none and need no scan.
    if (literal == nullptr || std::strstr(literal, "[[") == nullptr) return;
    for (InlineToken& token : WikilinkScanner::scan(literal)) {
        // The scan yields other inline tokens too, and only wikilinks are kept.
        if (auto* link = std::get_if<Wikilink>(&token)) wikilinks.push_back(std::move(*link));
    }
}

void LinkExtractor::visitLink(cmark_node* node) {
    const char* url = cmark_node_get_url(node);
    // An empty destination adds nothing. Every other destination is kept as written, fragment
    // included, unless its scheme is one of the external ones.
    if (url == nullptr || *url == '\0') return;
    if (!LinkUtil::isExternal(url)) markdownLinkTargets.emplace_back(url);
}

std::vector<Wikilink> LinkParsing::wikilinks(std::string_view noteText) {
    Frontmatter::Split split = Frontmatter::split(noteText);
    MarkdownDocument document = MarkdownParser::parse(split.body);
    LinkExtractor extractor;
    extractor.walk(document.root());
    return std::move(extractor.wikilinks);
}

bool LinkUtil::isExternal(std::string_view destination) {
    // An RFC 3986 scheme: a letter, then letters, digits, "+", "-" or ".", then ":", before any
    // "/", "?" or "#".
    auto isAsciiLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (destination.empty() || !isAsciiLetter(destination.front())) return false;
    std::size_t colon = 1;
    while (colon < destination.size()) {
        char c = destination[colon];
        // The loop stops at the first ":". A disallowed character before it, such as "/", "?" or
        // "#", returns false.
        if (c == ':') break;
        if (!(isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return false;
        ++colon;
    }
    // No colon means no scheme. For example, "notes/a.md" fails at "/", and "abc" runs to its end.
    if (colon >= destination.size()) return false;
    static constexpr std::array<std::string_view, 5> external{"http", "https", "mailto", "ftp", "tel"};
    std::string scheme = text::asciiLower(destination.substr(0, colon));
    for (std::string_view s : external)
        if (scheme == s) return true;
    return false;
}

}  // namespace welmora
