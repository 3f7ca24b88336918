// Wikilinks and embeds: an embedded picture, a placeholder for an embedded note, a link.
#include "kit/markdown/html_walker.hpp"

namespace welmora::html_walk {

// An embed of a note is a block (the site puts the note there): it stands between paragraphs,
// not inside one. Where the text is not a paragraph's own (inside emphasis, a link, a heading)
// it is written as an inline placeholder.
void Walker::writeEmbedPlaceholder(const Wikilink& link, std::string_view display) {
    cmark_node* parent = currentText_ != nullptr ? cmark_node_parent(currentText_) : nullptr;
    const bool inParagraph = parent != nullptr && parent == paragraph_ && !highlight_ && !insideAnchor();
    const bool inCell = parent != nullptr && MarkdownParser::isTableCell(parent) && !highlight_ && !insideAnchor();
    if (!inParagraph && !inCell) {
        html_ += "<span class=\"embed-placeholder\" data-target=\"";
        appendAttribute(html_, link.target);
        html_ += "\">";
        appendEscaped(html_, display);
        html_ += "</span>";
        return;
    }
    cmark_node* paragraph = paragraph_;
    if (inParagraph) closeParagraph(true);
    html_ += "<div class=\"embed-placeholder\" data-target=\"";
    appendAttribute(html_, link.target);
    html_ += "\">";
    appendEscaped(html_, display);
    html_ += "</div>";
    if (inParagraph) {
        html_ += '\n';
        openParagraph(paragraph);
        paragraphSplit_ = true;
    }
}

void Walker::renderWikilink(const Wikilink& link, std::string_view display, bool asTyped) {
    if (link.isEmbed) {
        if (link.embedsImage()) {
            html_ += "<img class=\"wikilink-embed\"";
            // The file name as it was typed: the parser's smart punctuation made "It's a photo.png"
            // "It’s a photo.png", which names no file; when the typed text is not known, the
            // typographic characters are taken back. Written unless it could run script.
            const std::string file = asTyped ? link.target : SmartTypography::straighten(link.target);
            if (HTMLSanitizer::isSafeURL(file, HTMLSanitizer::URLUse::image)) {
                appendAttribute(html_, "src", file);
            }
            html_ += " alt=\"";
            appendAttribute(html_, display);
            html_ += "\" />";
        } else {
            writeEmbedPlaceholder(link, display);
        }
        return;
    }
    if (insideAnchor()) {
        appendEscaped(html_, display);
        return;
    }
    if (options_.wikilinkURL) {
        if (std::optional<std::string> address = options_.wikilinkURL(link)) {
            html_ += "<a class=\"wikilink\" href=\"";
            appendAttribute(html_, *address);
            html_ += "\">";
            appendEscaped(html_, display);
            html_ += "</a>";
        } else {
            html_ += "<span class=\"wikilink unresolved\">";
            appendEscaped(html_, display);
            html_ += "</span>";
        }
        return;
    }
    const bool resolved = !options_.resolveWikilink || options_.resolveWikilink(link);
    html_ += resolved ? "<a class=\"wikilink\" data-target=\"" : "<a class=\"wikilink unresolved\" data-target=\"";
    appendAttribute(html_, link.target);
    html_ += '"';
    if (link.heading) {
        appendAttribute(html_, "data-heading", *link.heading);
    }
    if (link.blockRef) {
        appendAttribute(html_, "data-block", *link.blockRef);
    }
    html_ += " href=\"#\">";
    appendEscaped(html_, display);
    html_ += "</a>";
}

}  // namespace welmora::html_walk
