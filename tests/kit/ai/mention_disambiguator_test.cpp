/*
 * Tests MentionDisambiguator::filter, which sends a note's body and the candidate mention titles
 * to a model through one forced tool and keeps only the mentions whose titles come back. A
 * StubProvider stands in for the model: it returns the queued replies and records each request so
 * the prompt, system text, token limit and tool can be checked. The expected results set the
 * rules: the output keeps input order, titles match without regard to case, and unknown or
 * non-string entries are dropped. An API error, an unusable reply, an unreadable note or a failing
 * transport returns the input unchanged.
 */
#include "kit/ai/mention_disambiguator.hpp"

#include "kit/ai/anthropic_client.hpp"
#include "kit/ai/stub_provider.hpp"
#include "kit/vault/note.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

using nlohmann::json;
using welmora::Mention;
using welmora::Note;
using welmora::testing::StubProvider;
using welmora::testing::TempDir;
namespace MentionDisambiguator = welmora::MentionDisambiguator;

namespace {

// Two candidates reused by every test; the title, the second field, is what is quoted to the model
// and matched against its answer.
const std::vector<Mention> kMentions{{"Apple.md", "Apple", 3}, {"food/Banana Bread.md", "Banana Bread", 1}};

}  // namespace

TEST(MentionDisambiguator, SendsTheBodyAndTheCandidateTitles) {
    TempDir dir;
    // The note has front matter, and the expected user text below holds only the body, so the
    // front matter is not sent.
    Note note{dir.write("n.md", "---\ntags: [x]\n---\nI ate an apple with banana bread.\n"), "n.md"};
    StubProvider model({StubProvider::answer({{"links", {"banana bread", "apple", "Cherry"}}})});

    // Kept in input order, whatever order the model lists them in; invented titles are ignored.
    EXPECT_EQ(MentionDisambiguator::filter(kMentions, note, model), kMentions);

    auto requests = model.calls();
    ASSERT_EQ(requests.size(), 1u);
    // The titles are quoted and comma-separated in input order, and they follow the body after a
    // blank-line gap.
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
        StubProvider::Reply reply;
        std::vector<Mention> expected;
    };
    // In the first row "APPLE" and "apple" both match Apple but keep it only once, and the number
    // 5 is skipped rather than failing the answer.
    const Case cases[] = {
        {"case is ignored, a title given twice counts once", StubProvider::answer({{"links", {"APPLE", "apple", 5}}}), {kMentions[0]}},
        {"an empty list confirms nothing", StubProvider::answer({{"links", json::array()}}), {}},
        {"no links member confirms nothing", StubProvider::answer({{"titles", {"Apple"}}}), {}},
        {"links as one string confirms nothing", StubProvider::answer({{"links", "Apple"}}), {}},
        {"an API error keeps the input", StubProvider::failure(500), kMentions},
        {"an unusable response keeps the input", StubProvider::failure(200, "unparseable response body"), kMentions},
    };
    for (const Case& c : cases) {
        StubProvider model({c.reply});
        EXPECT_EQ(MentionDisambiguator::filter(kMentions, note, model), c.expected) << c.label;
        // Exactly one request per case, including the failures, so a failed call is not retried.
        EXPECT_EQ(model.calls().size(), 1u) << c.label;
    }

    // No request at all for an empty list or a note that cannot be read as UTF-8.
    StubProvider model({StubProvider::answer({{"links", json::array()}})});
    EXPECT_TRUE(MentionDisambiguator::filter({}, note, model).empty());
    EXPECT_EQ(MentionDisambiguator::filter(kMentions, notUTF8, model), kMentions);
    EXPECT_EQ(MentionDisambiguator::filter(kMentions, missing, model), kMentions);
    EXPECT_TRUE(model.calls().empty());

    // Nothing listening: the transport fails and the input comes back.
    welmora::AnthropicClient offline("k", "m", "http://127.0.0.1:1");
    EXPECT_EQ(MentionDisambiguator::filter(kMentions, note, offline), kMentions);
}
