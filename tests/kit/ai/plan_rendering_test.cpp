// The ids the planner sends and reads back name the sections of the rendered page.
#include "kit/ai/enhance_planner.hpp"
#include "kit/ai/section_extractor.hpp"
#include "kit/markdown/parser.hpp"
#include "kit/markdown/structured_renderer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using nlohmann::json;
namespace EnhancePlanner = welmora::EnhancePlanner;

namespace {

// Parses the body and renders it with level-2 sections, every section open and no table of
// contents. The plan goes in by address, and only the HTML is kept for string searches.
std::string renderWithPlan(const std::string& body, const welmora::EnhancePlan& plan) {
    const welmora::MarkdownDocument document = welmora::MarkdownParser::parse(body);
    return welmora::renderStructured(document.root(), {.sectionLevel = 2, .openByDefault = true, .includeTOC = false, .plan = &plan})
        .html;
}

}  // namespace

// Feeds the extractor's level-2 ids back to the renderer as a plan, then checks that each id names
// a details element and that its teaser closes a span. The bodies repeat headings, nest a deeper
// one with the same name, and use code, emphasis, punctuation-only and non-ASCII headings, so both
// sides must slug and number them alike.
TEST(PlanRendering, SectionIdsMatchTheRenderedSections) {
    const std::vector<std::string> bodies = {
        "## Notes\n\na\n\n### Notes\n\nb\n\n## Notes\n\nc\n\n## Notes 1\n\nd\n",
        "### Intro\n\nlead\n\n## Intro\n\nx\n\n## Don't `stop` *now*\n\ny\n",
        "# Caf\u00e9 \u65e5\u672c\n\nx\n\n## !!!\n\ny\n\n## ???\n\nz\n",
    };
    for (const std::string& body : bodies) {
        const auto sections = welmora::SectionExtractor::sections(body, 2);
        // With at least two sections per body, a mismatch in the repeat numbering or the slugging
        // shows up rather than being hidden by a single id.
        ASSERT_GE(sections.size(), 2u) << body;
        welmora::EnhancePlan plan;
        // The summary is "teaser-" plus the id, so each teaser found in the HTML ties back to one
        // section. Key points are empty, and the last optional field is left unset.
        for (const auto& section : sections) plan.sections.push_back({section.id, "teaser-" + section.id, {}, std::nullopt});
        const std::string html = renderWithPlan(body, plan);
        for (const auto& section : sections) {
            EXPECT_NE(html.find("<details class=\"welmora-section\" id=\"" + section.id + "\""), std::string::npos) << section.id;
            EXPECT_NE(html.find("teaser-" + section.id + "</span>"), std::string::npos) << section.id << "\n" << html;
        }
    }
}

// The answer's headings are placed at the paragraphs whose text starts with each anchor. The ids
// come from the heading text: "## The Middle\n" gives "the-middle", so the hashes and newline add
// nothing, and "Closing, at last!" gives "closing-at-last" with its punctuation dropped.
TEST(PlanRendering, InsertedHeadingsCarryTheirPlans) {
    const std::string body = "An opening paragraph that leads in.\n\nThe middle part begins right here and runs on.\n\n"
                             "Finally the closing words come.";
    const json answer = json::parse(R"({"sections": [
        {"heading": "## The Middle\n", "anchor": "The middle part begins", "summary": "Middle."},
        {"heading": "Closing, at last!", "anchor": "Finally the closing", "summary": "End."}]})");
    const welmora::EnhanceResult result = EnhancePlanner::parseStructure(answer, body);
    // There must be one plan section per answered heading, or the summaries below would have no
    // section to attach to.
    ASSERT_EQ(result.plan.sections.size(), 2u);
    // The restructured body is dereferenced, so this relies on parseStructure having produced one
    // for this answer.
    const std::string html = renderWithPlan(*result.restructuredBody, result.plan);
    EXPECT_NE(html.find("id=\"the-middle\""), std::string::npos) << html;
    EXPECT_NE(html.find("Middle.</span>"), std::string::npos) << html;
    EXPECT_NE(html.find("id=\"closing-at-last\""), std::string::npos) << html;
    EXPECT_NE(html.find("End.</span>"), std::string::npos) << html;
}
