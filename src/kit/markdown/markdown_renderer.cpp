#include "kit/markdown/markdown_renderer.hpp"

#include "kit/markdown/body_parsing.hpp"
#include "kit/markdown/enhance_plan.hpp"
#include "kit/markdown/footnotes.hpp"
#include "kit/markdown/html_renderer.hpp"
#include "kit/markdown/parser.hpp"
#include "kit/markdown/structured_renderer.hpp"

#include <algorithm>

namespace welmora::MarkdownRenderer {
namespace {

// The steps both operations share: frontmatter, footnote definitions, their numbering, the parse.
struct Prepared {
    std::optional<Frontmatter> frontmatter;
    FootnoteProcessor::Extraction footnotes;
    FootnoteProcessor::Numbering numbering;
    MarkdownDocument document;
};

// The steps after the frontmatter, on a body.
void prepareBody(Prepared& p, std::string body) {
    p.footnotes = FootnoteProcessor::extract(std::move(body));
    p.numbering = FootnoteProcessor::numbering(p.footnotes.definitions);
    p.document = MarkdownParser::parse(p.footnotes.body);
}

Prepared prepare(std::string_view text) {
    Prepared p;
    Frontmatter::Split split = Frontmatter::split(text);
    if (split.yaml) {
        Frontmatter frontmatter;
        frontmatter.values = Frontmatter::parseYAML(*split.yaml);
        frontmatter.raw = std::move(*split.yaml);
        p.frontmatter = std::move(frontmatter);
    }
    prepareBody(p, std::move(split.body));
    return p;
}

// At least as many as the wikilinks of `body`: each begins with a "[[" and ends with a "]]" of
// its own.
std::size_t mostWikilinks(std::string_view body) {
    auto count = [&](std::string_view marks) {
        std::size_t found = 0;
        for (std::size_t at = body.find(marks); at != std::string_view::npos; at = body.find(marks, at + 2)) ++found;
        return found;
    };
    return std::min(count("[["), count("]]"));
}

// Room for a note's HTML: markup makes prose about half as long again as its Markdown, and a
// wikilink's anchor adds about 64 bytes to its name.
std::size_t expectedHTMLSize(std::string_view text, std::size_t wikilinks) { return text.size() + text.size() / 2 + 256 + 64 * wikilinks; }

}  // namespace

RenderedNote render(std::string_view text, const ResolveWikilink& resolveWikilink, const WikilinkURL& wikilinkURL) {
    Prepared p = prepare(text);
    // The result's list of links and its HTML are made room for at once: a note that is an index of
    // many links otherwise grows both by copying them over and over.
    const std::size_t wikilinks = mostWikilinks(p.footnotes.body);
    HTMLRenderer::RenderResult rendered =
        HTMLRenderer::render(p.document.root(), {.resolveWikilink = resolveWikilink,
                                                 .wikilinkURL = wikilinkURL,
                                                 .footnoteNumbers = &p.numbering,
                                                 .expectedSize = expectedHTMLSize(text, wikilinks),
                                                 .expectedWikilinks = wikilinks});
    rendered.html +=
        FootnoteProcessor::renderSection(p.footnotes.definitions, p.numbering, rendered.referencedFootnotes, &rendered.tags);
    return {std::move(p.frontmatter), std::move(rendered.html), std::move(rendered.wikilinks), std::move(rendered.tags)};
}

std::vector<std::string> chipTags(std::string_view body) { return BodyParsing::parse(body, {.tags = true}).tags; }

RenderedNote renderEnhanced(std::string_view text, const EnhanceOptions& options, const EnhancePlan* plan,
                            const ResolveWikilink& resolveWikilink, const WikilinkURL& wikilinkURL) {
    Prepared p = prepare(text);
    StructuredResult structured = renderStructured(
        p.document.root(), {.sectionLevel = options.sectionLevel,
                            .openByDefault = options.openByDefault,
                            .includeTOC = options.toc,
                            .plan = plan,
                            .render = {.resolveWikilink = resolveWikilink,
                                       .wikilinkURL = wikilinkURL,
                                       .footnoteNumbers = &p.numbering}});
    structured.html += FootnoteProcessor::renderSection(p.footnotes.definitions, p.numbering, structured.referencedFootnotes);
    return {std::move(p.frontmatter), std::move(structured.html), std::move(structured.wikilinks), {}};
}

}  // namespace welmora::MarkdownRenderer
