#include "kit/markdown/link_extraction.hpp"

#include "kit/markdown/frontmatter.hpp"
#include "kit/markdown/parser.hpp"
#include "kit/support/url.hpp"

#include <cstring>
#include <variant>

namespace welmora {

void LinkExtractor::walk(cmark_node* document) {
    if (document == nullptr) return;
    cmark_iter* iter = cmark_iter_new(document);
    cmark_event_type event;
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
    cmark_iter_free(iter);
}

void LinkExtractor::visitText(cmark_node* node) {
    const char* literal = cmark_node_get_literal(node);
    // Every wikilink holds "[["; most text runs hold none and need no scan.
    if (literal == nullptr || std::strstr(literal, "[[") == nullptr) return;
    for (InlineToken& token : WikilinkScanner::scan(literal)) {
        auto* link = std::get_if<Wikilink>(&token);
        if (!link) continue;
        if (onWikilink)
            onWikilink(std::move(*link));
        else
            wikilinks.push_back(std::move(*link));
    }
}

void LinkExtractor::visitLink(cmark_node* node) {
    const char* url = cmark_node_get_url(node);
    if (url == nullptr || *url == '\0') return;
    if (!LinkUtil::isExternal(url)) markdownLinkTargets.emplace_back(url);
}

std::vector<Wikilink> LinkParsing::wikilinks(std::string_view noteText) {
    std::vector<Wikilink> links;
    forEachWikilink(noteText, [&](Wikilink&& link) { links.push_back(std::move(link)); });
    return links;
}

void LinkParsing::forEachWikilink(std::string_view noteText, const std::function<void(Wikilink&&)>& visit) {
    Frontmatter::Split split = Frontmatter::split(noteText);
    // A big note's tree takes many times its size: it is parsed a piece at a time.
    LinkExtractor extractor;
    extractor.onWikilink = visit;
    MarkdownParser::parseInPieces(split.body, kPieceSize, [&](const MarkdownDocument& document) { extractor.walk(document.root()); });
}

bool LinkUtil::isExternal(std::string_view destination) {
    // Any RFC 3986 scheme before the first "/", "?" or "#" (http, mailto, ftp, an application's
    // own scheme) names something outside the vault; a relative path never has one, even when
    // its file name holds a colon.
    return !url::scheme(destination).empty();
}

}  // namespace welmora
