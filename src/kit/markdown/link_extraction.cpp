#include "kit/markdown/link_extraction.hpp"

#include "kit/markdown/body_parsing.hpp"
#include "kit/markdown/frontmatter.hpp"
#include "kit/markdown/parser.hpp"
#include "kit/support/character_probe.hpp"
#include "kit/support/url.hpp"

#include <cstring>
#include <memory>
#include <variant>

namespace welmora {

void LinkExtractor::walk(cmark_node* document) {
    if (document == nullptr) return;
    cmark_iter* iter = cmark_iter_new(document);
    const std::unique_ptr<cmark_iter, void (*)(cmark_iter*)> freed(iter, cmark_iter_free);  // when a callback throws too
    cmark_event_type event;
    while ((event = cmark_iter_next(iter)) != CMARK_EVENT_DONE) {
        if (event == CMARK_EVENT_ENTER) enter(cmark_iter_get_node(iter));
    }
}

void LinkExtractor::enter(cmark_node* node) {
    switch (cmark_node_get_type(node)) {
        case CMARK_NODE_TEXT:
            if (!MarkdownParser::isMath(node)) visitText(node);  // math is TeX, not prose
            break;
        case CMARK_NODE_LINK:
            visitLink(node);  // the walk then goes on into the link's text
            break;
        default:
            break;
    }
}

void LinkExtractor::visitText(cmark_node* node) {
    const char* literal = cmark_node_get_literal(node);
    // Every wikilink holds "[["; most text runs hold none and need no scan.
    if (literal == nullptr || std::strstr(literal, "[[") == nullptr) return;
    const text::CharacterProbe probe(literal);
    for (std::size_t at = 0; std::optional<WikilinkScanner::Match> found = WikilinkScanner::next(probe, at);) {
        at = found->end;
        if (onWikilink)
            onWikilink(std::move(found->link));
        else
            wikilinks.push_back(std::move(found->link));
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
    // The body is read where it stands in the text, and parsed a part at a time.
    std::string storage;
    BodyParsing::parse(Frontmatter::body(noteText, storage), {.wikilink = visit});
}

bool LinkUtil::isExternal(std::string_view destination) {
    // Any RFC 3986 scheme before the first "/", "?" or "#" (http, mailto, ftp, an application's
    // own scheme) names something outside the vault; a relative path never has one, even when
    // its file name holds a colon.
    return !url::scheme(destination).empty();
}

}  // namespace welmora
