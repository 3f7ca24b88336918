#pragma once
// The links a note's body makes, read from its parsed document tree so that code and raw HTML
// never contribute links: wikilinks, and the destinations of Markdown links that may name notes.
#include "kit/markdown/wikilink.hpp"

#include <cmark-gfm.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace welmora {

// Collects the links of one document. Fresh for each document; keeps no other state, so
// independent extractions may run on different threads.
struct LinkExtractor {
    // Every wikilink of the text runs, in document order, exactly as scanned (repeats kept).
    std::vector<Wikilink> wikilinks;
    // When set, each wikilink is handed to it as it is found instead of joining `wikilinks`.
    std::function<void(Wikilink&&)> onWikilink;
    // The destination of every Markdown link that is neither empty nor external, in document
    // order, exactly as the parser reports it (not decoded, fragment kept, repeats kept).
    std::vector<std::string> markdownLinkTargets;

    // Walks a document depth-first in document order. Code, code blocks and raw HTML carry their
    // content as literals, so nothing inside them is scanned; an image's source is never a
    // target, but its alternative text is scanned like a link's text.
    void walk(cmark_node* document);
    // One node of such a walk, as it is entered (for a caller that walks the tree itself).
    void enter(cmark_node* node);

    void visitText(cmark_node* node);
    void visitLink(cmark_node* node);
};

namespace LinkParsing {
// The wikilinks of a whole note text's body (its frontmatter is never read), in document order.
std::vector<Wikilink> wikilinks(std::string_view noteText);
// The same links handed to `visit` one at a time as they are found, for a caller that keeps them
// in another form: a big note's links are never all held as separate links at once, nor its
// syntax tree whole (BodyParsing).
void forEachWikilink(std::string_view noteText, const std::function<void(Wikilink&&)>& visit);
}  // namespace LinkParsing

namespace LinkUtil {
// Whether a link destination leaves the vault: it has a scheme (http, mailto, ftp, an
// application's own such as zotero). Destinations without one may name notes.
bool isExternal(std::string_view destination);
}  // namespace LinkUtil

}  // namespace welmora
