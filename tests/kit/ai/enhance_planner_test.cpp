#include "kit/ai/enhance_planner.hpp"

#include "kit/ai/stub_provider.hpp"
#include "kit/support/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using nlohmann::json;
using welmora::DocSection;
using welmora::EnhancePlan;
using welmora::EnhanceResult;
using welmora::SectionPlan;
using welmora::testing::StubProvider;
namespace EnhancePlanner = welmora::EnhancePlanner;

namespace {

// `count` user-perceived characters, each an "e" with a combining acute accent (three bytes).
std::string accented(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += "e\u0301";
    return out;
}

// A prompt with its line wrapping undone.
std::string unwrapped(std::string_view prompt) {
    std::string out;
    for (std::size_t i = 0; i < prompt.size(); ++i) {
        if (prompt[i] == '\n' && i + 1 < prompt.size() && prompt[i + 1] != '\n' && prompt[i + 1] != '-' &&
            (i == 0 || prompt[i - 1] != '\n')) {
            out += ' ';
            while (i + 1 < prompt.size() && prompt[i + 1] == ' ') ++i;
            continue;
        }
        out += prompt[i];
    }
    return out;
}

}  // namespace

TEST(EnhancePlanner, PlanningUserTextTable) {
    const std::vector<DocSection> two = {{"intro", 2, "Intro", "Some text.\n\nMore."}, {"notes-1", 3, "Notes", ""}};
    const std::string sectionsText =
        "Sections (summarize and decide layout for each; echo the id exactly):\n\n"
        "### id=intro (h2) \u2014 Intro\nSome text.\n\nMore.\n\n"
        "### id=notes-1 (h3) \u2014 Notes\n(no body)\n\n";
    struct Case {
        std::optional<std::string> title;
        std::vector<DocSection> sections;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, two, sectionsText},
        {"", two, sectionsText},
        {"My Note", two, "Note title: My Note\n\n" + sectionsText},
        {"T", {}, "Note title: T\n\nSections (summarize and decide layout for each; echo the id exactly):\n\n"},
        {std::nullopt, {{"section", 1, "  ", " x "}}, "Sections (summarize and decide layout for each; echo the id exactly):\n\n"
                                                     "### id=section (h1) \u2014   \n x \n\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(EnhancePlanner::renderPrompt(c.title, c.sections), c.expected) << c.title.value_or("(none)");
}

TEST(EnhancePlanner, StructuringUserTextTable) {
    const std::string lead = "Document to structure (the prose below is verbatim \u2014 quote anchors exactly):\n\n";
    struct Case {
        std::optional<std::string> title;
        std::string body;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "Body", "Note title: (untitled)\n\n" + lead + "Body"},
        {"", "Body", "Note title: \n\n" + lead + "Body"},
        {"Trip", "\n\n  Para one.\n\n\nPara two.  \n", "Note title: Trip\n\n" + lead + "\n\n  Para one.\n\n\nPara two.  \n"},
    };
    for (const Case& c : cases) EXPECT_EQ(EnhancePlanner::renderStructurePrompt(c.title, c.body), c.expected);
}

TEST(EnhancePlanner, SystemPromptsSayTheirRulesInOrderWrappedAtNinetyColumns) {
    struct Case {
        std::string_view prompt;
        std::vector<std::string> phrases;  // in the order they must appear, line wrapping undone
    };
    const std::vector<Case> cases = {
        {EnhancePlanner::systemPrompt,
         {"You structure long-form notes for a static-site publisher. You are given a note's sections, each with an "
          "id. Produce navigation and layout metadata ONLY.",
          "Hard rules:",
          "- NEVER rewrite, paraphrase, translate, or alter the author's prose. The original text is published "
          "verbatim; you only add structure around it.",
          "- Draw summaries and key points strictly from the section's own content. Do not introduce facts, opinions, "
          "caveats, or information that is not present in that section.",
          "- Summaries and key points will be shown to readers clearly labeled as AI-generated.",
          "- Echo each section's id exactly as given.",
          "For each section you may provide:",
          "- summary:",
          "- keyPoints: 0\u20134 concise takeaways, each grounded in the section text",
          "- collapse: true",
          "Optionally provide documentSummary: one or two sentences overviewing the whole note."}},
        {EnhancePlanner::structurePrompt,
         {"You impose structure on a single unstructured note WITHOUT changing a word of it.",
          "propose `##` section headings to insert.",
          "Hard rules:",
          "- NEVER rewrite, paraphrase, or reorder the prose.",
          "`anchor`",
          "the EXACT verbatim opening text (~6\u201312 words)",
          "character for character",
          "- Anchors must appear in the document, in order.",
          "very first line",
          "- Propose 3\u20138 sections for a typical long note.",
          "For each section also provide (same rules as summaries elsewhere \u2014 grounded, additive, labeled):",
          "`heading`",
          "`summary`, `keyPoints` and `collapse`",
          "Optionally provide `documentSummary`."}},
    };
    for (const Case& c : cases) {
        const std::string flat = unwrapped(c.prompt);
        std::size_t from = 0;
        for (const std::string& phrase : c.phrases) {
            const std::size_t at = flat.find(phrase, from);
            ASSERT_NE(at, std::string::npos) << "missing or out of order: " << phrase << "\n---\n" << flat;
            from = at + phrase.size();
        }
        std::size_t start = 0;
        while (start <= c.prompt.size()) {
            std::size_t end = c.prompt.find('\n', start);
            if (end == std::string_view::npos) end = c.prompt.size();
            EXPECT_LE(welmora::text::graphemeCount(c.prompt.substr(start, end - start)), 92u) << c.prompt.substr(start, end - start);
            start = end + 1;
        }
    }
}

TEST(EnhancePlanner, ToolDefinitions) {
    const json planning = json::parse(R"({
      "name": "apply_structure",
      "description": "Return structure/navigation metadata for the note's sections. Do not rewrite the author's prose.",
      "input_schema": {
        "type": "object",
        "required": ["sections"],
        "properties": {
          "documentSummary": {"type": "string", "description": "Optional 1–2 sentence overview of the whole note (AI-generated; will be labeled)."},
          "sections": {
            "type": "array",
            "items": {
              "type": "object",
              "required": ["id"],
              "properties": {
                "id": {"type": "string", "description": "Echo the section id exactly as given."},
                "summary": {"type": "string", "description": "One neutral sentence summarizing THIS section. Optional."},
                "keyPoints": {"type": "array", "items": {"type": "string"}, "description": "0–4 concise takeaways drawn only from this section."},
                "collapse": {"type": "boolean", "description": "true = collapse by default; false = keep expanded."}
              }
            }
          }
        }
      }
    })");
    const json structuring = json::parse(R"({
      "name": "structure_document",
      "description": "Propose `##` headings to insert into an unstructured note (prose unchanged).",
      "input_schema": {
        "type": "object",
        "required": ["sections"],
        "properties": {
          "documentSummary": {"type": "string", "description": "Optional 1–2 sentence overview."},
          "sections": {
            "type": "array",
            "items": {
              "type": "object",
              "required": ["heading", "anchor"],
              "properties": {
                "heading": {"type": "string", "description": "Short section title to insert as `##`."},
                "anchor": {"type": "string", "description": "Verbatim ~6–12 opening words of where the section starts (must exist in the document)."},
                "summary": {"type": "string", "description": "One neutral sentence. Optional."},
                "keyPoints": {"type": "array", "items": {"type": "string"}, "description": "0–4 grounded takeaways."},
                "collapse": {"type": "boolean", "description": "true = collapse by default."}
              }
            }
          }
        }
      }
    })");
    EXPECT_EQ(EnhancePlanner::tool(), planning);
    EXPECT_EQ(EnhancePlanner::structureTool(), structuring);
}

TEST(EnhancePlanner, ParseIsLenientTable) {
    struct Case {
        const char* input;
        EnhancePlan expected;
    };
    const std::vector<Case> cases = {
        {R"({})", {}},
        {R"({"documentSummary": "", "sections": []})", {}},
        {R"({"documentSummary": 7, "sections": {}})", {}},
        {R"({"documentSummary": "Whole.", "sections": "no"})", {"Whole.", {}}},
        // One element that is not an object voids every section plan.
        {R"({"sections": [{"id": "a"}, 3]})", {}},
        {R"({"sections": [{"id": "a", "summary": "S", "keyPoints": ["p", 2, "", null, "q"], "collapse": true},
                          {"summary": "no id"}, {"id": 5}, {"id": ""},
                          {"id": "b", "summary": "", "keyPoints": "not a list", "collapse": "true"},
                          {"id": "zzz-not-sent", "collapse": false}]})",
         {std::nullopt,
          {SectionPlan{"a", "S", {"p", "", "q"}, true}, SectionPlan{"", std::nullopt, {}, std::nullopt},
           SectionPlan{"b", std::nullopt, {}, std::nullopt}, SectionPlan{"zzz-not-sent", std::nullopt, {}, false}}}},
        {R"([1, 2])", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(EnhancePlanner::parse(json::parse(c.input)), c.expected) << c.input;
}

TEST(EnhancePlanner, HeadingLineTable) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Plain", "Plain"},
        {"  Spaced  ", "Spaced"},
        {"# Hashed", "Hashed"},
        {"### Deep hash", "Deep hash"},
        {"#NoSpace", "NoSpace"},
        {"# #  ## Twice", "Twice"},
        {"Line one\nLine two", "Line one Line two"},
        {"A\r\n\r\nB", "A B"},
        {"Title\n\n## Injected\n\nprose", "Title ## Injected prose"},
        {"\n# After a break", "After a break"},
        {"C# tips", "C# tips"},
        {"###", ""},
        {"\n\n", ""},
    };
    for (const auto& [heading, expected] : cases) EXPECT_EQ(EnhancePlanner::headingLine(heading), expected) << heading;
}

TEST(EnhancePlanner, ApplyHeadingsTable) {
    using Items = std::vector<EnhancePlanner::ProposedHeading>;
    struct Case {
        std::string body;
        Items items;
        std::string expected;
        std::set<std::size_t> applied;
    };
    const std::string body = "Intro line here.\nFirst topic starts now and goes on.\nMore of it. Second topic begins mid-line.\nEnd.";
    const std::vector<Case> cases = {
        {body, {}, body, {}},
        // An anchor on the first line inserts at the very start.
        {body, {{"Start", "Intro line"}}, "\n\n## Start\n\n" + body, {0}},
        // An anchor in the middle of a line inserts at that line's start.
        {body, {{"One", "First topic"}, {"Two", "Second topic begins"}},
         "Intro line here.\n\n\n## One\n\nFirst topic starts now and goes on.\n\n\n## Two\n\nMore of it. Second topic begins mid-line.\nEnd.",
         {0, 1}},
        // Surrounding white space in an anchor does not matter; letter case does.
        {body, {{"A", "  \n First topic\n "}, {"B", "second topic"}},
         "Intro line here.\n\n\n## A\n\nFirst topic starts now and goes on.\nMore of it. Second topic begins mid-line.\nEnd.", {0}},
        // Empty anchors and headings are skipped.
        {body, {{"A", ""}, {"B", " \n "}, {"", "End."}, {"C", "End."}}, "Intro line here.\nFirst topic starts now and goes on.\nMore of it. Second topic begins mid-line.\n\n\n## C\n\nEnd.", {3}},
        // In order only: an anchor before the previous match is skipped and the cursor stays.
        {body, {{"Two", "Second topic"}, {"Back", "First topic"}, {"End", "End."}},
         "Intro line here.\nFirst topic starts now and goes on.\n\n\n## Two\n\nMore of it. Second topic begins mid-line.\n\n\n## End\n\nEnd.",
         {0, 2}},
        // A later anchor overlapping the end of the previous match is not found from the cursor.
        {"abc abc", {{"X", "abc a"}, {"Y", "c a"}}, "\n\n## X\n\nabc abc", {0}},
        // The second occurrence is used when the first lies before the cursor.
        {"rep\nrep", {{"X", "rep"}, {"Y", "rep"}}, "\n\n## X\n\nrep\n\n\n## Y\n\nrep", {0, 1}},
        // Two headings on one line share its start and keep their order.
        {"one two three", {{"X", "one"}, {"Y", "three"}}, "\n\n## X\n\n\n\n## Y\n\none two three", {0, 1}},
        // A missing anchor is skipped.
        {body, {{"X", "not in the text"}, {"Y", "End."}},
         "Intro line here.\nFirst topic starts now and goes on.\nMore of it. Second topic begins mid-line.\n\n\n## Y\n\nEnd.", {1}},
        // Headings are one line: breaks and leading "#" marks go.
        {"Alpha.\nBeta.", {{"# Split\nhead\n\n# Fake", "Beta."}}, "Alpha.\n\n\n## Split head # Fake\n\nBeta.", {0}},
        {"Alpha.\nBeta.", {{"##", "Beta."}}, "Alpha.\nBeta.", {}},
        // Multi-byte text and CR LF lines.
        {"Caf\u00e9 one.\r\nNa\u00efve two.", {{"\u00c9t\u00e9", "Na\u00efve"}}, "Caf\u00e9 one.\r\n\n\n## \u00c9t\u00e9\n\nNa\u00efve two.", {0}},
    };
    for (const Case& c : cases) {
        const auto result = EnhancePlanner::applyHeadings(c.body, c.items);
        EXPECT_EQ(result.body, c.expected) << c.body;
        EXPECT_EQ(result.applied, c.applied) << c.body;
    }
}

TEST(EnhancePlanner, ParseStructureKeepsThePlansOfAppliedHeadings) {
    const std::string body = "Lead-in sentence.\n\nThe first real part begins here.\n\nThe second part follows.";
    struct Case {
        const char* input;
        EnhanceResult expected;
    };
    const std::vector<Case> cases = {
        {R"({"documentSummary": "Doc.", "sections": [
              {"heading": "First Part", "anchor": "The first real part", "summary": "One.", "keyPoints": ["k"], "collapse": false},
              {"heading": "Missing", "anchor": "nowhere to be found"},
              {"heading": "", "anchor": "The second part"},
              {"heading": "No anchor"},
              {"heading": "Second Part", "anchor": "The second part", "collapse": "yes"}]})",
         {{"Doc.", {SectionPlan{"first-part", "One.", {"k"}, false}, SectionPlan{"second-part", std::nullopt, {}, std::nullopt}}},
          "Lead-in sentence.\n\n\n\n## First Part\n\nThe first real part begins here.\n\n\n\n## Second Part\n\nThe second part follows."}},
        // Anchors that all fail still give a result: the body unchanged and no section plans.
        {R"({"sections": [{"heading": "X", "anchor": "absent"}]})", {{std::nullopt, {}}, body}},
        {R"({"sections": [{"heading": "X", "anchor": "Lead-in"}, 1]})", {{std::nullopt, {}}, body}},
        // Two proposed headings with one text get one plan id.
        {R"({"sections": [{"heading": "Part", "anchor": "The first"}, {"heading": "Part", "anchor": "The second"}]})",
         {{std::nullopt, {SectionPlan{"part", std::nullopt, {}, std::nullopt}, SectionPlan{"part", std::nullopt, {}, std::nullopt}}},
          "Lead-in sentence.\n\n\n\n## Part\n\nThe first real part begins here.\n\n\n\n## Part\n\nThe second part follows."}},
        // A heading made only of "#" marks is no heading.
        {R"({"sections": [{"heading": "#", "anchor": "The first"}]})", {{std::nullopt, {}}, body}},
    };
    for (const Case& c : cases) EXPECT_EQ(EnhancePlanner::parseStructure(json::parse(c.input), body), c.expected) << c.input;
}

TEST(EnhancePlanner, ProposedHeadingsCannotAddStructureBeyondOneHeading) {
    // A heading that tries to smuggle in more blocks and a deeper level comes out as one "##" line.
    const std::string body = "Opening words of the note.\n\nAnother paragraph starts here.";
    const json answer = json::parse(R"({"sections": [
        {"heading": "# Real\n\n# Injected top\n\n---\n\n<script>x</script>", "anchor": "Another paragraph", "summary": "S"}]})");
    const EnhanceResult result = EnhancePlanner::parseStructure(answer, body);
    ASSERT_TRUE(result.restructuredBody.has_value());
    const auto sections = welmora::SectionExtractor::sections(*result.restructuredBody, 6);
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(sections[0].level, 2);
    EXPECT_EQ(sections[0].heading, "Real # Injected top \u2014 <script>x</script>");
    EXPECT_EQ(sections[0].text, "Another paragraph starts here.");
    ASSERT_EQ(result.plan.sections.size(), 1u);
    EXPECT_EQ(result.plan.sections[0].id, sections[0].id);
}

TEST(EnhancePlanner, EnhanceChoosesTheCallByTheSections) {
    StubProvider model;
    const json planAnswer = json::parse(R"({"documentSummary": "D", "sections": [{"id": "a", "summary": "S", "keyPoints": ["k"]}]})");
    model.reply(StubProvider::answer(planAnswer));

    // Two sections: the planning call, with no title line when the title is missing.
    const std::string twoSections = "Lead.\n\n## A\n\nAlpha text.\n\n## B\n\nBeta text.\n";
    auto result = EnhancePlanner::enhance(twoSections, std::nullopt, 2, model);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, (EnhanceResult{EnhancePlanner::parse(planAnswer), std::nullopt}));
    EXPECT_EQ(model.calls().size(), 1u);
    EXPECT_EQ(model.last().tool["name"], "apply_structure");
    EXPECT_EQ(model.last().system, EnhancePlanner::systemPrompt);
    EXPECT_EQ(model.last().userText, EnhancePlanner::renderPrompt(std::nullopt, welmora::SectionExtractor::sections(twoSections, 2)));
    EXPECT_EQ(model.last().userText.rfind("Sections (", 0), 0u);

    // Without sections: 599 characters after trimming make no call, 600 do, and the user text
    // holds the body untrimmed.
    const std::string shortBody = "\n\n  " + accented(599) + "\n\n \n";
    EXPECT_EQ(EnhancePlanner::enhance(shortBody, "T", 2, model), std::nullopt);
    EXPECT_EQ(model.calls().size(), 1u);

    model.reply(StubProvider::answer(json::parse(R"({"sections": [{"heading": "Tail", "anchor": "e\u0301e\u0301e\u0301", "keyPoints": ["x"]}]})")));
    const std::string longBody = "\n\n  " + accented(300) + "\n\n" + accented(300) + "\n \n";
    result = EnhancePlanner::enhance(longBody, std::nullopt, 2, model);
    EXPECT_EQ(model.calls().size(), 2u);
    EXPECT_EQ(model.last().tool["name"], "structure_document");
    EXPECT_EQ(model.last().system, EnhancePlanner::structurePrompt);
    EXPECT_EQ(model.last().userText, EnhancePlanner::renderStructurePrompt(std::nullopt, longBody));
    EXPECT_EQ(model.last().userText.rfind("Note title: (untitled)\n\n", 0), 0u);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->restructuredBody, "\n\n\n\n## Tail\n\n  " + accented(300) + "\n\n" + accented(300) + "\n \n");
    EXPECT_EQ(result->plan.sections, (std::vector<SectionPlan>{{"tail", std::nullopt, {"x"}, std::nullopt}}));

    // One section heading and a long text go to the structuring call as well.
    const std::string oneSection = "## Only\n\n" + std::string(700, 'w');
    result = EnhancePlanner::enhance(oneSection, "", 2, model);
    EXPECT_EQ(model.calls().size(), 3u);
    EXPECT_EQ(model.last().tool["name"], "structure_document");
    EXPECT_EQ(model.last().userText.rfind("Note title: \n\nDocument to structure", 0), 0u);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->restructuredBody, oneSection);
    EXPECT_TRUE(result->plan.isEmpty());
}

TEST(EnhancePlanner, PlanAloneAndModelErrorsPropagate) {
    StubProvider model;
    model.reply(StubProvider::answer(json::parse(R"({"sections": [{"id": "a"}]})")));
    EXPECT_EQ(EnhancePlanner::plan("No headings at all.", "T", 2, model), EnhancePlan::empty());
    EXPECT_EQ(model.calls().size(), 0u);
    EXPECT_EQ(EnhancePlanner::plan("## A\n\ntext", "T", 2, model),
              (EnhancePlan{std::nullopt, {SectionPlan{"a", std::nullopt, {}, std::nullopt}}}));
    EXPECT_EQ(model.calls().size(), 1u);
    EXPECT_EQ(model.last().userText.rfind("Note title: T\n\nSections", 0), 0u);

    model.reply(StubProvider::failure(500, "overloaded", "OpenAI"));
    try {
        EnhancePlanner::enhance("## A\n\na\n\n## B\n\nb", "T", 2, model);
        FAIL() << "expected the model's error";
    } catch (const welmora::LLMError& error) {
        EXPECT_STREQ(error.what(), "OpenAI API error 500: overloaded");
    }
    EXPECT_EQ(model.calls().size(), 2u);
}
