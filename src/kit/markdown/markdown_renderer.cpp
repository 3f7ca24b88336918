#include "kit/markdown/markdown_renderer.hpp"

#include "kit/markdown/body_parsing.hpp"
#include "kit/markdown/enhance_plan.hpp"
#include "kit/markdown/footnotes.hpp"
#include "kit/markdown/html_renderer.hpp"
#include "kit/markdown/parser.hpp"
#include "kit/markdown/structured_renderer.hpp"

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

// Room for a note's HTML: markup makes it about half as long again as its Markdown.
std::size_t expectedHTMLSize(std::string_view text) { return text.size() + text.size() / 2 + 256; }

}  // namespace

RenderedNote render(std::string_view text, const ResolveWikilink& resolveWikilink, const WikilinkURL& wikilinkURL) {
    Prepared p = prepare(text);
    HTMLRenderer::RenderResult rendered =
        HTMLRenderer::render(p.document.root(), {.resolveWikilink = resolveWikilink,
                                                 .wikilinkURL = wikilinkURL,
                                                 .footnoteNumbers = &p.numbering,
                                                 .expectedSize = expectedHTMLSize(text)});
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
