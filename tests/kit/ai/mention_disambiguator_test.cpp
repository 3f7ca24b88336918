#include "kit/ai/mention_disambiguator.hpp"

#include "kit/ai/scripted_model.hpp"
#include "kit/vault/note.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

using nlohmann::json;
using welmora::Mention;
using welmora::Note;
using welmora::testing::ScriptedModel;
using welmora::testing::TempDir;
namespace MentionDisambiguator = welmora::MentionDisambiguator;

namespace {

const std::vector<Mention> kMentions{{"Apple.md", "Apple", 3}, {"food/Banana Bread.md", "Banana Bread", 1}};

}  // namespace

TEST(MentionDisambiguator, SendsTheBodyAndTheCandidateTitles) {
    TempDir dir;
    Note note{dir.write("n.md", "---\ntags: [x]\n---\nI ate an apple with banana bread.\n"), "n.md"};
    ScriptedModel model({ScriptedModel::answer({{"links", {"banana bread", "apple", "Cherry"}}})});
    auto client = model.client();

    // Kept in input order, whatever order the model lists them in; invented titles are ignored.
    EXPECT_EQ(MentionDisambiguator::filter(kMentions, note, client), kMentions);

    auto requests = model.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].userText,
              "Note text:\n\nI ate an apple with banana bread.\n\n\n"
              "Candidate note titles that appear as plain text above: \"Apple\", \"Banana Bread\".\n"
              "Return only the titles whose occurrence is a genuine reference to that note.");
    EXPECT_EQ(requests[0].system, MentionDisambiguator::systemPrompt);
    EXPECT_EQ(requests[0].maxTokens, 8192);
    EXPECT_EQ(requests[0].tool, json::parse(R"({
        "name": "confirm_mentions",
        "description": "Return the candidate titles that are genuine references.",
        "input_schema": {"type": "object", "required": ["links"], "properties": {"links": {
            "type": "array", "items": {"type": "string"},
            "description": "The subset of candidate titles that genuinely reference the note."}}}})"));
}

TEST(MentionDisambiguator, ReadsAnswersAndKeepsTheInputWithoutOne) {
    TempDir dir;
    Note note{dir.write("n.md", "apple and banana bread"), "n.md"};
    Note notUTF8{dir.write("bad.md", "apple \xff"), "bad.md"};
    Note missing{dir / "missing.md", "missing.md"};
    struct Case {
        const char* label;
        ScriptedModel::Reply reply;
        std::vector<Mention> expected;
    };
    const Case cases[] = {
        {"case is ignored, a title given twice counts once", ScriptedModel::answer({{"links", {"APPLE", "apple", 5}}}), {kMentions[0]}},
        {"an empty list confirms nothing", ScriptedModel::answer({{"links", json::array()}}), {}},
        {"no links member confirms nothing", ScriptedModel::answer({{"titles", {"Apple"}}}), {}},
        {"links as one string confirms nothing", ScriptedModel::answer({{"links", "Apple"}}), {}},
        {"an API error keeps the input", ScriptedModel::failure(500), kMentions},
        {"an unusable response keeps the input", {200, "not json"}, kMentions},
    };
    for (const Case& c : cases) {
        ScriptedModel model({c.reply});
        auto client = model.client();
        EXPECT_EQ(MentionDisambiguator::filter(kMentions, note, client), c.expected) << c.label;
        EXPECT_EQ(model.requests().size(), 1u) << c.label;
    }

    // No request at all for an empty list or a note that cannot be read as UTF-8.
    ScriptedModel model({ScriptedModel::answer({{"links", json::array()}})});
    auto client = model.client();
    EXPECT_TRUE(MentionDisambiguator::filter({}, note, client).empty());
    EXPECT_EQ(MentionDisambiguator::filter(kMentions, notUTF8, client), kMentions);
    EXPECT_EQ(MentionDisambiguator::filter(kMentions, missing, client), kMentions);
    EXPECT_TRUE(model.requests().empty());

    // Nothing listening: the transport fails and the input comes back.
    welmora::AnthropicClient offline("k", "m", "http://127.0.0.1:1");
    EXPECT_EQ(MentionDisambiguator::filter(kMentions, note, offline), kMentions);
}
