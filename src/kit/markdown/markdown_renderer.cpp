#include "kit/markdown/markdown_renderer.hpp"

#include "kit/markdown/enhance_plan.hpp"
#include "kit/markdown/footnotes.hpp"
#include "kit/markdown/html_renderer.hpp"
#include "kit/markdown/parser.hpp"

namespace welmora::MarkdownRenderer {
namespace {

// The steps both operations share: frontmatter, footnote definitions, their numbering, the parse.
struct Prepared {
    std::optional<Frontmatter> frontmatter;
    FootnoteProcessor::Extraction footnotes;
    FootnoteProcessor::Numbering numbering;
    MarkdownDocument document;
};

Prepared prepare(std::string_view text) {
    Prepared p;
    Frontmatter::Split split = Frontmatter::split(text);
    if (split.yaml) {
        Frontmatter frontmatter;
        frontmatter.values = Frontmatter::parseYAML(*split.yaml);
        frontmatter.raw = std::move(*split.yaml);
        p.frontmatter = std::move(frontmatter);
    }
    p.footnotes = FootnoteProcessor::extract(split.body);
    p.numbering = FootnoteProcessor::numbering(p.footnotes.definitions);
    p.document = MarkdownParser::parse(p.footnotes.body);
    return p;
}

}  // namespace

RenderedNote render(std::string_view text, const ResolveWikilink& resolveWikilink, const WikilinkURL& wikilinkURL) {
    Prepared p = prepare(text);
    HTMLRenderer renderer;
    renderer.resolveWikilink = resolveWikilink;
    renderer.wikilinkURL = wikilinkURL;
    renderer.footnoteNumbers = p.numbering;
    renderer.visit(p.document.root());
    renderer.result += FootnoteProcessor::renderSection(p.footnotes.definitions, p.numbering, renderer.referencedFootnotes);
    return {std::move(p.frontmatter), std::move(renderer.result), std::move(renderer.wikilinks)};
}

RenderedNote renderEnhanced(std::string_view text, const EnhanceOptions& options, const EnhancePlan* plan,
                            const ResolveWikilink& resolveWikilink, const WikilinkURL& wikilinkURL) {
    Prepared p = prepare(text);
    HTMLRenderer::StructuredResult structured = HTMLRenderer::renderStructured(
        p.document.root(), options.sectionLevel, options.openByDefault, options.toc, plan, resolveWikilink,
        p.numbering, wikilinkURL);
    structured.html += FootnoteProcessor::renderSection(p.footnotes.definitions, p.numbering, structured.referencedFootnotes);
    return {std::move(p.frontmatter), std::move(structured.html), std::move(structured.wikilinks)};
}

}  // namespace welmora::MarkdownRenderer
