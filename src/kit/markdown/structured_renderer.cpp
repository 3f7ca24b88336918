/*
 * Renders the document once through HTMLRenderer, then cuts the returned HTML at the byte ranges
 * the renderer reports for its headings. The HTML before the first heading of level sectionLevel
 * or above becomes a preamble, and each such heading opens a section that runs to the next one.
 * Each section is then written as a details element, whose summary holds the heading. An optional
 * table of contents goes before the sections, and the enhance plan's summaries and key points are
 * looked up by section id. Deeper headings are not cut and stay inside their section's body.
 */
#include "kit/markdown/structured_renderer.hpp"

#include "kit/markdown/enhance_plan.hpp"
#include "kit/markdown/html_escape.hpp"

#include <utility>

namespace welmora {
namespace {

struct Section {
    int level = 0;
    std::string id;
    std::string summaryInner;  // the heading's inner HTML
    std::string body;          // the HTML of the blocks that belong to the section
};

// Returns "" when there is neither a non-empty summary nor any key point, so callers may append
// the result unconditionally. `extraClass` is pasted straight into the class attribute, so it must
// start with a space, as " welmora-ai-doc" does. The summary and the points are HTML-escaped.
std::string aiBlock(const std::optional<std::string>& summary, const std::vector<std::string>& keyPoints,
                    std::string_view extraClass) {
    const bool hasSummary = summary && !summary->empty();
    if (!hasSummary && keyPoints.empty()) return {};
    std::string out = "<div class=\"welmora-ai";
    out += extraClass;
    out += "\"><div class=\"welmora-ai-label\">\u2728 AI summary</div>";
    if (hasSummary) out += "<p>" + HTML::escape(*summary) + "</p>";
    if (!keyPoints.empty()) {
        out += "<ul>";
        for (const std::string& point : keyPoints) out += "<li>" + HTML::escape(point) + "</li>";
        out += "</ul>";
    }
    out += "</div>\n";
    return out;
}

}  // namespace

StructuredResult renderStructured(cmark_node* document, const StructuredRenderOptions& options) {
    HTMLRenderer::RenderOptions renderOptions = options.render;
    renderOptions.sectionLevel = options.sectionLevel;
    // The table of contents below lists every heading in rendered.headings, while the section loop
    // skips the deeper ones.
    renderOptions.outlineLevel = options.sectionLevel + 1;  // the table of contents goes one level deeper
    HTMLRenderer::RenderResult rendered = HTMLRenderer::render(document, renderOptions);
    const std::string& html = rendered.html;

    // The HTML before the first section heading is the preamble; each section heading's element
    // becomes the section's summary and the HTML up to the next one its body.
    std::string preamble;
    std::vector<Section> sections;
    // Byte offset in `html` of the first byte not yet given to the preamble or to a section. For
    // example, with a section heading at [100, 140), bytes [0, 100) go to the preamble and the
    // next piece starts at 140.
    std::size_t pending = 0;
    for (HTMLRenderer::RenderedHeading& heading : rendered.headings) {
        // A deeper heading is skipped here, so its HTML stays in the body of the section before
        // it.
        if (heading.level > options.sectionLevel) continue;
        (sections.empty() ? preamble : sections.back().body).append(html, pending, heading.begin - pending);
        // innerHTML can be moved out because the table of contents later reads only level, id and
        // text from these headings.
        sections.push_back({heading.level, heading.id, std::move(heading.innerHTML), {}});
        pending = heading.end;
    }
    (sections.empty() ? preamble : sections.back().body).append(html, pending);

    const EnhancePlan* plan = options.plan;
    std::string out = "<div class=\"welmora-enhanced\">\n";
    // Only the document summary is shown at the top; key points are passed empty.
    if (plan != nullptr && plan->documentSummary && !plan->documentSummary->empty()) {
        out += aiBlock(plan->documentSummary, {}, " welmora-ai-doc");
    }
    // The table of contents needs two sections or more. Each heading's entry gets class "toc-lN"
    // for its level N, and its link points at the heading id, which is also the details element's
    // id.
    if (options.includeTOC && sections.size() >= 2) {
        out += "<nav class=\"welmora-toc\" aria-label=\"Contents\">\n<div class=\"welmora-toc-title\">Contents</div>\n<ul>\n";
        for (const HTMLRenderer::RenderedHeading& entry : rendered.headings) {
            out += "<li class=\"toc-l" + std::to_string(entry.level) + "\"><a href=\"#" + HTML::escapeAttribute(entry.id) +
                   "\">" + HTML::escape(entry.text) + "</a></li>\n";
        }
        out += "</ul>\n</nav>\n";
    }
    out += preamble;
    for (const Section& section : sections) {
        // With no plan, or no entry for this id, the section uses only the defaults.
        const SectionPlan* sectionPlan = plan != nullptr ? plan->plan(section.id) : nullptr;
        bool open = options.openByDefault;
        // A plan's collapse flag overrides openByDefault when it is set: collapse true gives a
        // closed section.
        if (sectionPlan != nullptr && sectionPlan->collapse) open = !*sectionPlan->collapse;
        const std::string level = std::to_string(section.level);
        out += "<details class=\"welmora-section\" id=\"" + HTML::escapeAttribute(section.id) + "\"";
        if (open) out += " open";
        // summaryInner is not escaped, because it is already HTML from the renderer.
        out += ">\n<summary class=\"welmora-section-head\"><h" + level + " class=\"welmora-section-title\">" +
               section.summaryInner + "</h" + level + ">";
        // The teaser shows in the summary line even when the section is closed. The same summary
        // is written again, in full, by aiBlock inside the body.
        if (sectionPlan != nullptr && sectionPlan->summary && !sectionPlan->summary->empty()) {
            out += "<span class=\"welmora-section-teaser\">" + HTML::escape(*sectionPlan->summary) + "</span>";
        }
        out += "</summary>\n<div class=\"welmora-section-body\">\n";
        if (sectionPlan != nullptr) out += aiBlock(sectionPlan->summary, sectionPlan->keyPoints, "");
        out += section.body;
        out += "</div>\n</details>\n";
    }
    out += "</div>\n";
    // The wikilinks and footnote references are passed through from the single render.
    return {std::move(out), std::move(rendered.wikilinks), std::move(rendered.referencedFootnotes)};
}

}  // namespace welmora
