#include "kit/ai/lint_advisor.hpp"

#include "kit/ai/stub_provider.hpp"
#include "kit/support/error.hpp"
#include "kit/vault/vault.hpp"
#include "support/descriptor_shortage.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

using nlohmann::json;
using welmora::LintSchema;
using welmora::LintSuggestion;
using welmora::Vault;
using welmora::testing::StubProvider;
using welmora::testing::TempDir;
namespace LintAdvisor = welmora::LintAdvisor;

namespace {

const std::string kFirstBlock =
    "You classify a note by proposing 1\u20134 tags that capture its topic/type. Tags are lowercase, hyphenated, "
    "optionally nested with `/`. Choose tags that group this note with similar notes.";

}  // namespace

TEST(LintAdvisor, PromptAndTool) {
    EXPECT_EQ(LintAdvisor::systemPrompt(LintSchema{}), kFirstBlock);
    LintSchema schema{{"project", "area/home"}, {"project", "area"}, {{"old", "new"}}};
    EXPECT_EQ(LintAdvisor::systemPrompt(schema),
              kFirstBlock + "\n\nChoose ONLY from this allowed vocabulary (or a nested child of one): #project, #area/home."
                            "\n\nThe note MUST get at least one of these type tags: #project, #area.");
    EXPECT_EQ(LintAdvisor::systemPrompt(LintSchema{{}, {"type"}, {}}),
              kFirstBlock + "\n\nThe note MUST get at least one of these type tags: #type.");

    EXPECT_EQ(LintAdvisor::tool(schema), LintAdvisor::tool(LintSchema{}));
    EXPECT_EQ(LintAdvisor::tool(schema), json::parse(R"({
        "name": "suggest_tags",
        "description": "Propose classification tags for the note.",
        "input_schema": {"type": "object", "required": ["tags"], "properties": {
            "tags": {"type": "array", "items": {"type": "string"}, "description": "1\u20134 tags (lowercase, no leading #)."},
            "rationale": {"type": "string", "description": "One short sentence on why."}}}})"));
}

// Each note is one call with its file name as title and its whole body; answers are normalized,
// and unknown paths, failed calls and answers without usable tags skip only their note.
TEST(LintAdvisor, SuggestsTagsNoteByNote) {
    TempDir dir;
    dir.write("Plan.draft.md", "---\ntitle: Ignored\ntags: [x]\n---\nThe plan body.\n");
    dir.write("b.md", "B body");
    dir.write("c.md", "C body");
    dir.write("d.md", "D body");
    dir.write("e.md", "E body");
    Vault vault(dir.path());
    StubProvider model({
        StubProvider::answer({{"tags", {"#Project/ ", "project", "AI", "##hash", "/", "#", " team/infra/ ", 7}},
                              {"rationale", "Planning."}}),
        StubProvider::failure(),
        StubProvider::answer({{"tags", "single-string"}}),
        StubProvider::answer({{"tags", {" ", "#"}}, {"rationale", "none left"}}),
        StubProvider::answer({{"tags", {"x"}}, {"rationale", ""}}),
        StubProvider::answer({{"tags", {"again"}}}),
    });
    LintSchema schema{{"project"}, {}, {}};
    LintAdvisor::CallReport calls;
    auto suggestions = LintAdvisor::suggestTags({"Plan.draft.md", "missing.md", "b.md", "c.md", "d.md", "e.md", "plan.draft.md", "e.md"},
                                                vault, schema, model, 7, &calls);
    // Five calls made, the one for b.md failed; answers without usable tags are no failures.
    EXPECT_EQ(calls.made, 5u);
    EXPECT_EQ(calls.failed, 1u);
    EXPECT_EQ(calls.lastError, "Anthropic API error 500: overloaded");

    std::vector<LintSuggestion> expected{
        {"Plan.draft.md", {"#hash", "ai", "project", "team/infra"}, "Planning."},
        {"e.md", {"x"}, std::nullopt},
    };
    EXPECT_EQ(suggestions, expected);

    // Seven paths taken: the unknown path and the path in the wrong case make no call.
    auto requests = model.calls();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].userText, "Note title: Plan.draft\n\nThe plan body.\n");
    EXPECT_EQ(requests[1].userText, "Note title: b\n\nB body");
    EXPECT_EQ(requests[4].userText, "Note title: e\n\nE body");
    for (const auto& r : requests) {
        EXPECT_EQ(r.system, LintAdvisor::systemPrompt(schema));
        EXPECT_EQ(r.tool, LintAdvisor::tool(schema));
        EXPECT_EQ(r.maxTokens, 8192);
    }
}

TEST(LintAdvisor, LimitsAndRepeats) {
    TempDir dir;
    dir.write("a.md", "A");
    Vault vault(dir.path());
    StubProvider model({StubProvider::answer({{"tags", {"t"}}})});
    EXPECT_TRUE(LintAdvisor::suggestTags({"a.md"}, vault, LintSchema{}, model, 0).empty());
    EXPECT_TRUE(LintAdvisor::suggestTags({}, vault, LintSchema{}, model, 25).empty());
    EXPECT_TRUE(model.calls().empty());

    // The same path twice is two calls and two suggestions; paths beyond the limit are not looked at.
    auto twice = LintAdvisor::suggestTags({"a.md", "a.md", "a.md"}, vault, LintSchema{}, model, 2);
    EXPECT_EQ(twice, (std::vector<LintSuggestion>(2, LintSuggestion{"a.md", {"t"}, std::nullopt})));
    EXPECT_EQ(model.calls().size(), 2u);
}

// Out of descriptors a note's text is not known: the suggestions fail with an error that says so,
// where the note was skipped (and "No tag suggestions." printed). A note that is not text is
// still skipped.
TEST(LintAdvisor, ANoteThatCannotBeReadForNowFailsTheSuggestions) {
    TempDir dir;
    dir.write("a.md", "A");
    dir.write("b.md", "B \xff");
    Vault vault(dir.path());
    StubProvider model({StubProvider::answer({{"tags", {"t"}}})});
    bool temporary = false;
    welmora::testing::withoutDescriptors([&] {
        try {
            (void)LintAdvisor::suggestTags({"a.md"}, vault, LintSchema{}, model, 25);
        } catch (const welmora::IOError& error) {
            temporary = error.isTemporary();
        }
    });
    EXPECT_TRUE(temporary);
    EXPECT_TRUE(model.calls().empty());
    EXPECT_EQ(LintAdvisor::suggestTags({"b.md", "a.md"}, vault, LintSchema{}, model, 25),
              (std::vector<LintSuggestion>{{"a.md", {"t"}, std::nullopt}}));
}

TEST(LintSuggestion, JSONFormLeavesOutAnAbsentRationale) {
    LintSuggestion with{"a.md", {"x", "y"}, "why"};
    LintSuggestion without{"a.md", {"x"}, std::nullopt};
    EXPECT_EQ(json(without), json::parse(R"({"path":"a.md","suggestedTags":["x"]})"));
    EXPECT_EQ(json(with), json::parse(R"({"path":"a.md","suggestedTags":["x","y"],"rationale":"why"})"));
    EXPECT_EQ(json(with).get<LintSuggestion>(), with);
    EXPECT_EQ(json(without).get<LintSuggestion>(), without);
}
