// HTMLRenderer::renderStructured: a document as collapsible sections with an optional table of
// contents and the boxes of an enhance plan.
#include "kit/markdown/enhance_plan.hpp"
#include "kit/markdown/html_escape.hpp"
#include "kit/markdown/html_renderer.hpp"
#include "kit/markdown/plain_text.hpp"

#include <utility>

namespace welmora {
namespace {

struct Section {
    int level = 0;
    std::string id;
    std::string summaryInner;  // the heading's inner HTML
    std::string body;          // the HTML of the blocks that belong to the section
};

struct TOCEntry {
    int level = 0;
    std::string id;
    std::string title;
};

struct SplitHeading {
    std::string id;
    std::string inner;
};

// The id between the first `id="` and the next quotation mark; the inner HTML from after the
// first ">" to the last "</hL>".
SplitHeading splitHeading(const std::string& html, int level) {
    SplitHeading out;
    if (const std::size_t at = html.find("id=\""); at != std::string::npos) {
        const std::size_t start = at + 4;
        if (const std::size_t end = html.find('"', start); end != std::string::npos) out.id = html.substr(start, end - start);
    }
    const std::size_t open = html.find('>');
    const std::size_t close = html.rfind("</h" + std::to_string(level) + ">");
    if (open != std::string::npos && close != std::string::npos && close > open) {
        out.inner = html.substr(open + 1, close - open - 1);
    }
    return out;
}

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

HTMLRenderer::StructuredResult HTMLRenderer::renderStructured(
    cmark_node* document, int sectionLevel, bool openByDefault, bool includeTOC, const EnhancePlan* plan,
    std::function<bool(const Wikilink&)> resolveWikilink, std::unordered_map<std::string, int> footnoteNumbers,
    std::function<std::optional<std::string>(const Wikilink&)> wikilinkURL) {
    HTMLRenderer renderer;
    renderer.resolveWikilink = std::move(resolveWikilink);
    renderer.wikilinkURL = std::move(wikilinkURL);
    renderer.footnoteNumbers = std::move(footnoteNumbers);

    std::string preamble;
    std::vector<Section> sections;
    std::vector<TOCEntry> toc;
    auto target = [&]() -> std::string& { return sections.empty() ? preamble : sections.back().body; };

    for (cmark_node* block = cmark_node_first_child(document); block != nullptr; block = cmark_node_next(block)) {
        const bool heading = cmark_node_get_type(block) == CMARK_NODE_HEADING;
        const int level = heading ? cmark_node_get_heading_level(block) : 0;
        if (heading && level <= sectionLevel) {
            // Raw HTML left open must not reach into the next section.
            renderer.closeOpenHTML();
            target() += renderer.result;
            renderer.result.clear();
        }
        renderer.visit(block);
        std::string html = std::move(renderer.result);
        renderer.result.clear();
        if (heading) {
            SplitHeading split = splitHeading(html, level);
            if (level <= sectionLevel + 1) toc.push_back({level, split.id, MarkdownText::plainText(block)});
            if (level <= sectionLevel) {
                sections.push_back({level, std::move(split.id), std::move(split.inner), {}});
                continue;
            }
        }
        target() += html;
    }
    renderer.closeOpenHTML();
    target() += renderer.result;
    renderer.result.clear();

    std::string out = "<div class=\"welmora-enhanced\">\n";
    if (plan != nullptr && plan->documentSummary && !plan->documentSummary->empty()) {
        out += aiBlock(plan->documentSummary, {}, " welmora-ai-doc");
    }
    if (includeTOC && sections.size() >= 2) {
        out += "<nav class=\"welmora-toc\" aria-label=\"Contents\">\n<div class=\"welmora-toc-title\">Contents</div>\n<ul>\n";
        for (const TOCEntry& entry : toc) {
            out += "<li class=\"toc-l" + std::to_string(entry.level) + "\"><a href=\"#" + HTML::escapeAttribute(entry.id) +
                   "\">" + HTML::escape(entry.title) + "</a></li>\n";
        }
        out += "</ul>\n</nav>\n";
    }
    out += preamble;
    for (const Section& section : sections) {
        const SectionPlan* sectionPlan = plan != nullptr ? plan->plan(section.id) : nullptr;
        bool open = openByDefault;
        if (sectionPlan != nullptr && sectionPlan->collapse) open = !*sectionPlan->collapse;
        const std::string level = std::to_string(section.level);
        out += "<details class=\"welmora-section\" id=\"" + HTML::escapeAttribute(section.id) + "\"";
        if (open) out += " open";
        out += ">\n<summary class=\"welmora-section-head\"><h" + level + " class=\"welmora-section-title\">" +
               section.summaryInner + "</h" + level + ">";
        if (sectionPlan != nullptr && sectionPlan->summary && !sectionPlan->summary->empty()) {
            out += "<span class=\"welmora-section-teaser\">" + HTML::escape(*sectionPlan->summary) + "</span>";
        }
        out += "</summary>\n<div class=\"welmora-section-body\">\n";
        if (sectionPlan != nullptr) out += aiBlock(sectionPlan->summary, sectionPlan->keyPoints, "");
        out += section.body;
        out += "</div>\n</details>\n";
    }
    out += "</div>\n";
    return {std::move(out), std::move(renderer.wikilinks), std::move(renderer.referencedFootnotes)};
}

}  // namespace welmora
