/*
 * Checks the renderer that wraps heading sections in collapsible details elements, adds a contents
 * list and AI summary boxes, and the JSON coding of the plan that drives those boxes. Each test
 * parses Markdown, renders from the root and compares whole HTML strings. Those strings are
 * assembled with the section helper, so any change to section markup has to be mirrored there.
 */
#include "kit/markdown/enhance_plan.hpp"
#include "kit/markdown/parser.hpp"
#include "kit/markdown/structured_renderer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace welmora {
namespace {

// With C++ designated initializers, the fields must be named in their declaration order within the
// options struct. A null plan means no AI boxes.
StructuredResult structured(std::string_view markdown, int level, bool open, bool toc, const EnhancePlan* plan = nullptr) {
    MarkdownDocument document = MarkdownParser::parse(markdown);
    return renderStructured(document.root(), {.sectionLevel = level, .openByDefault = open, .includeTOC = toc, .plan = plan});
}

// The teaser goes inside the summary, after the heading. The ai box goes at the start of the body
// div, before the section's own HTML. The open flag adds a bare "open" attribute.
std::string section(const std::string& id, int level, const std::string& inner, bool open, const std::string& body,
                    const std::string& teaser = "", const std::string& ai = "") {
    const std::string l = std::to_string(level);
    return "<details class=\"welmora-section\" id=\"" + id + "\"" + (open ? " open" : "") +
           ">\n<summary class=\"welmora-section-head\"><h" + l + " class=\"welmora-section-title\">" + inner + "</h" + l + ">" +
           teaser + "</summary>\n<div class=\"welmora-section-body\">\n" + ai + body + "</div>\n</details>\n";
}

// At section level 2, each "##" heading opens a section. Deeper headings stay as plain headings
// with ids inside the current section, and "Intro" before the first section stays outside every
// section. The contents list has the level 2 and 3 headings but not the level 4 "Deeper".
TEST(StructuredRenderer, SectionsAndContents) {
    const auto r = structured("Intro\n\n## A\n\npa\n\n### Deep\n\npd\n\n## B\n\n#### Deeper\n", 2, true, true);
    EXPECT_EQ(r.html,
              "<div class=\"welmora-enhanced\">\n"
              "<nav class=\"welmora-toc\" aria-label=\"Contents\">\n<div class=\"welmora-toc-title\">Contents</div>\n<ul>\n"
              "<li class=\"toc-l2\"><a href=\"#a\">A</a></li>\n<li class=\"toc-l3\"><a href=\"#deep\">Deep</a></li>\n"
              "<li class=\"toc-l2\"><a href=\"#b\">B</a></li>\n</ul>\n</nav>\n"
              "<p>Intro</p>\n" +
                  section("a", 2, "A", true, "<p>pa</p>\n<h3 id=\"deep\">Deep</h3>\n<p>pd</p>\n") +
                  section("b", 2, "B", true, "<h4 id=\"deeper\">Deeper</h4>\n") + "</div>\n");
}

// "# Only" is level 1 and still becomes a section, but one section gives no contents list. A lone
// level 3 heading gives no section and no list. Empty input gives just the wrapper div.
TEST(StructuredRenderer, ContentsNeedTwoSections) {
    EXPECT_EQ(structured("# Only\n\ntext", 2, false, true).html,
              "<div class=\"welmora-enhanced\">\n" + section("only", 1, "Only", false, "<p>text</p>\n") + "</div>\n");
    EXPECT_EQ(structured("### Deep only\n\ntext", 2, false, true).html,
              "<div class=\"welmora-enhanced\">\n<h3 id=\"deep-only\">Deep only</h3>\n<p>text</p>\n</div>\n");
    EXPECT_EQ(structured("", 2, false, true).html, "<div class=\"welmora-enhanced\">\n</div>\n");
}

// Section "a" has only key points, and its collapse of false opens it even though openByDefault is
// false. Section "b" has an empty summary and no points, so it gets no box; its second entry is
// ignored. The "zzz" entry matches no heading. Summary text and points are HTML-escaped.
TEST(StructuredRenderer, PlanDecidesBoxesAndOpenState) {
    EnhancePlan plan;
    plan.documentSummary = "Doc <sum>";
    plan.sections = {
        {"a", std::nullopt, {"k1", "k&2"}, false},  // key points only, forced open
        {"b", "", {}, std::nullopt},               // nothing to show, follows the default
        {"b", "ignored: first entry wins", {}, true},
        {"zzz", "no such section", {}, true},
    };
    const auto r = structured("## A\n## B\n## C", 2, false, false, &plan);
    EXPECT_EQ(r.html,
              "<div class=\"welmora-enhanced\">\n"
              "<div class=\"welmora-ai welmora-ai-doc\"><div class=\"welmora-ai-label\">\u2728 AI summary</div><p>Doc &lt;sum&gt;</p></div>\n" +
                  section("a", 2, "A", true, "", "",
                          "<div class=\"welmora-ai\"><div class=\"welmora-ai-label\">\u2728 AI summary</div><ul><li>k1</li><li>k&amp;2</li></ul></div>\n") +
                  section("b", 2, "B", false, "") + section("c", 2, "C", false, "") + "</div>\n");
}

// The second identical heading gets "-1" in both its contents link and its section id. Contents
// text keeps the backticks literally, while the title renders them as code. The footnote reference
// has no definition and is not counted as referenced.
TEST(StructuredRenderer, HeadingsCodeAndRepeats) {
    const auto r = structured("## Use `git`\n\n## Use `git`\n\n[[X]] [^1]", 2, true, true);
    EXPECT_NE(r.html.find("<li class=\"toc-l2\"><a href=\"#use-git\">Use `git`</a></li>"), std::string::npos);
    EXPECT_NE(r.html.find("<li class=\"toc-l2\"><a href=\"#use-git-1\">Use `git`</a></li>"), std::string::npos);
    EXPECT_NE(r.html.find("<h2 class=\"welmora-section-title\">Use <code>git</code></h2>"), std::string::npos);
    EXPECT_NE(r.html.find("id=\"use-git-1\""), std::string::npos);
    ASSERT_EQ(r.wikilinks.size(), 1u);
    EXPECT_TRUE(r.referencedFootnotes.empty());
}

// Raw HTML left open in one section is closed before the next section starts.
TEST(StructuredRenderer, OpenRawHTMLStaysInItsSection) {
    // The unclosed details tag in section A is closed at the end of A's body. The expected closing
    // tag has no trailing newline.
    const auto r = structured("## A\n\n<details>\n\ntext\n\n## B\n\nb", 2, true, false);
    EXPECT_EQ(r.html, "<div class=\"welmora-enhanced\">\n" + section("a", 2, "A", true, "<details>\n<p>text</p>\n</details>") +
                          section("b", 2, "B", true, "<p>b</p>\n") + "</div>\n");
}

// Absent optionals are left out of the JSON rather than written as null, while an empty
// documentSummary string is kept. Decoding the JSON must give back an equal result.
TEST(EnhancePlan, JSONCoding) {
    EnhanceResult result;
    result.plan.documentSummary = "";
    result.plan.sections = {{"a", "S", {"p"}, true}, {"b", std::nullopt, {}, std::nullopt}};
    result.restructuredBody = "# A\n";
    const nlohmann::json j = result;
    EXPECT_EQ(j, nlohmann::json::parse(R"({"plan":{"documentSummary":"","sections":[{"id":"a","summary":"S","keyPoints":["p"],"collapse":true},
        {"id":"b","keyPoints":[]}]},"restructuredBody":"# A\n"})"));
    EXPECT_EQ(j.get<EnhanceResult>(), result);
    EXPECT_FALSE(result.plan.isEmpty());

    // Unknown keys are ignored, and a null summary decodes as absent, so it is not written back.
    const EnhancePlan bare = nlohmann::json::parse(R"({"sections":[{"id":"x","keyPoints":[],"extra":1,"summary":null}]})").get<EnhancePlan>();
    EXPECT_EQ(nlohmann::json(bare), nlohmann::json::parse(R"({"sections":[{"id":"x","keyPoints":[]}]})"));
    EXPECT_TRUE(EnhancePlan::empty().isEmpty());
    // Lookup by id is case-sensitive: "X" does not find "x".
    ASSERT_NE(bare.plan("x"), nullptr);
    EXPECT_EQ(bare.plan("X"), nullptr);

    // Each malformed plan, whether it has a missing field, a wrong type or a non-object top level,
    // must raise EnhancePlanDecodingError.
    const char* bad[] = {
        R"({"sections":[{"id":"x"}]})",                        // keyPoints missing
        R"({"sections":[{"keyPoints":[]}]})",                  // id missing
        R"({"sections":[{"id":1,"keyPoints":[]}]})",            // wrong type
        R"({"sections":[{"id":"x","keyPoints":[2]}]})",
        R"({"sections":[{"id":"x","keyPoints":[],"collapse":"yes"}]})",
        R"({"documentSummary":"s"})",                          // sections missing
        R"({"sections":{}})",
        R"([])",
    };
    for (const char* text : bad) EXPECT_THROW(nlohmann::json::parse(text).get<EnhancePlan>(), EnhancePlanDecodingError) << text;
    // A result without a plan is also rejected with the same error type.
    EXPECT_THROW(nlohmann::json::parse(R"({"restructuredBody":"x"})").get<EnhanceResult>(), EnhancePlanDecodingError);
}

}  // namespace
}  // namespace welmora
