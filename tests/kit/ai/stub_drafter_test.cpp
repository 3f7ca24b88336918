/*
 * Tests the stub drafter, which turns a wiki link to a missing note into the text of a new note.
 * The tests cover the system prompt built from a lint schema, the tool offered to the model, and
 * the user text and output limit of the single call. They also check how a tool answer is cleaned
 * into a StubDraft and how a draft is written out as frontmatter, heading and summary.
 * StubProvider records each call and replays scripted replies, so no network is involved. The note
 * text is parsed back with Frontmatter::parse to check that tags round-trip and that no extra keys
 * slip in.
 */
#include "kit/ai/stub_drafter.hpp"

#include "kit/ai/stub_provider.hpp"
#include "kit/markdown/frontmatter.hpp"

#include <gtest/gtest.h>

using nlohmann::json;
using welmora::LintSchema;
using welmora::StubDraft;
using welmora::testing::StubProvider;
namespace StubDrafter = welmora::StubDrafter;

namespace {

// The fixed opening of the system prompt; with an empty schema it is the whole prompt.
const std::string kFirstBlock =
    "You draft a stub for a NEW wiki note titled by the user, which another note links to. From the referencing "
    "context, write ONE neutral sentence describing what this note is about \u2014 only what the context implies, "
    "never invented specifics \u2014 and suggest 1\u20133 classification tags.";

}  // namespace

TEST(StubDrafter, PromptToolAndUserText) {
    // Only the schema's first list reaches the prompt, as "#"-prefixed names joined by ", ". The
    // second and third members ("ignored", {"a","b"}) add nothing.
    EXPECT_EQ(StubDrafter::systemPrompt(LintSchema{}), kFirstBlock);
    LintSchema schema{{"project", "area"}, {"ignored"}, {{"a", "b"}}};
    EXPECT_EQ(StubDrafter::systemPrompt(schema),
              kFirstBlock + "\n\nChoose tags ONLY from this vocabulary (or a nested child): #project, #area.");
    EXPECT_EQ(StubDrafter::tool(), json::parse(R"({
        "name": "draft_stub",
        "description": "Draft a one-sentence summary and tags for the new note.",
        "input_schema": {"type": "object", "properties": {
            "summary": {"type": "string", "description": "One neutral sentence; grounded in the context."},
            "tags": {"type": "array", "items": {"type": "string"}, "description": "1\u20133 tags, lowercase, no #."}}}})"));

    // The reply holds only a summary; this test looks at the request, not at the result.
    StubProvider model({StubProvider::answer({{"summary", "S."}})});
    StubDrafter::draft("Quantum Foam", "---\ntags: [a]\n---\nSee [[Quantum Foam]].", schema, model);
    auto requests = model.calls();
    ASSERT_EQ(requests.size(), 1u);
    // The user text is the title line, a blank line, a label, another blank line, then the
    // referencing note verbatim, frontmatter included.
    EXPECT_EQ(requests[0].userText,
              "New note title: Quantum Foam\n\nReferencing note (for context only \u2014 do not copy it):\n\n"
              "---\ntags: [a]\n---\nSee [[Quantum Foam]].");
    EXPECT_EQ(requests[0].system, StubDrafter::systemPrompt(schema));
    EXPECT_EQ(requests[0].tool, StubDrafter::tool());
    // Each draft call asks for at most 8192 output tokens.
    EXPECT_EQ(requests[0].maxTokens, 8192);
}

// The schema's vocabulary is {"a"}, yet tags outside it are kept, so the vocabulary only steers
// the prompt and never filters the answer.
TEST(StubDrafter, CleansTheAnswer) {
    struct Case {
        const char* label;
        StubProvider::Reply reply;
        std::optional<StubDraft> expected;
    };
    // Tags are lowercased, have a leading "#", surrounding spaces and outer slashes removed, are
    // merged when equal, and are sorted. For example, "#Physics" and " physics " both become
    // "physics", and the number 3 is dropped. Strings holding line breaks, U+2028 or control
    // characters are discarded, as are tags that end up empty ("#", "/").
    const Case cases[] = {
        {"nothing usable", StubProvider::answer({{"summary", ""}, {"tags", json::array()}}), std::nullopt},
        {"summary alone", StubProvider::answer({{"summary", "A unit of work."}}), StubDraft{"A unit of work.", {}}},
        {"tags normalized, distinct, sorted",
         StubProvider::answer({{"tags", {"#Physics", " physics ", "Materials/", "/solid/state/", 3}}}),
         StubDraft{"", {"materials", "physics", "solid/state"}}},
        {"all tags kept, vocabulary or not; the summary is not trimmed",
         StubProvider::answer({{"summary", "  Spaced.  "}, {"tags", {"a", "b", "c", "d", "outside"}}}),
         StubDraft{"  Spaced.  ", {"a", "b", "c", "d", "outside"}}},
        {"tags beyond letters and digits are kept; text with line breaks or control characters is no tag",
         StubProvider::answer({{"tags", {"ok-tag_1", "a]\ninjected: true", "Node.js", "C++", "c#", "caf\u00e9", "bell\x07",
                                         "2024"}}}),
         StubDraft{"", {"2024", "c#", "c++", "caf\u00e9", "node.js", "ok-tag_1"}}},
        {"only text that is no tag and no summary give nothing",
         StubProvider::answer({{"tags", {"a\nb", "\u2028", "#", "/"}}}), std::nullopt},
        {"tags that are no array are ignored", StubProvider::answer({{"summary", "S."}, {"tags", "x"}}), StubDraft{"S.", {}}},
        {"a failed call gives nothing", StubProvider::failure(429), std::nullopt},
    };
    // A new provider per case restarts the script, so each case sees its own reply.
    for (const Case& c : cases) {
        StubProvider model({c.reply});
        // The result is empty when the summary is empty and no tag survives, or when the call
        // raises a provider error such as 429.
        EXPECT_EQ(StubDrafter::draft("T", "ctx", LintSchema{{"a"}, {}, {}}, model), c.expected) << c.label;
    }
}

// Without a draft, the note is just the title heading. Frontmatter appears only when there are
// tags, and a summary line only when the summary is non-empty.
TEST(StubDrafter, NoteContent) {
    EXPECT_EQ(StubDrafter::noteContent("Quantum Foam", std::nullopt), "# Quantum Foam\n\n");
    EXPECT_EQ(StubDrafter::noteContent("T", StubDraft{"A sentence.", {"materials", "physics"}}),
              "---\ntags: [materials, physics]\n---\n# T\n\nA sentence.\n");
    EXPECT_EQ(StubDrafter::noteContent("T", StubDraft{"", {"x"}}), "---\ntags: [x]\n---\n# T\n\n");
    EXPECT_EQ(StubDrafter::noteContent("T", StubDraft{"S.", {}}), "# T\n\nS.\n");

    // Tags that are not plain, or that YAML would read as something else, are quoted and read
    // back as themselves.
    const std::vector<std::string> tags = {"c#", "c++", "materials", "node.js", "yes", "2024", "my tag", "x], y: [z"};
    // Tags keep the order given here rather than being sorted. A tag is quoted when it holds
    // characters beyond plain word characters, or when YAML would read it as a boolean or number
    // ("yes", "2024"), while "materials" stays bare.
    std::string text = StubDrafter::noteContent("T", StubDraft{"", tags});
    EXPECT_EQ(text, "---\ntags: [\"c#\", \"c++\", materials, \"node.js\", \"yes\", \"2024\", \"my tag\", \"x], y: [z\"]\n---\n"
                    "# T\n\n");
    auto parsed = welmora::Frontmatter::parse(text);
    ASSERT_TRUE(parsed.frontmatter.has_value());
    EXPECT_EQ(parsed.frontmatter->tags(), tags);
    // A single key shows that the quoted "x], y: [z" did not split into further keys.
    EXPECT_EQ(parsed.frontmatter->values.size(), 1u);

    // A draft from elsewhere cannot smuggle keys into the frontmatter either.
    text = StubDrafter::noteContent("T", StubDraft{"", {"ok", "x]\npublished: true\nz: [y"}});
    // noteContent itself drops a tag with line breaks, so even a draft built without the cleaning
    // in draft cannot inject "published".
    EXPECT_EQ(text, "---\ntags: [ok]\n---\n# T\n\n");
    parsed = welmora::Frontmatter::parse(text);
    ASSERT_TRUE(parsed.frontmatter.has_value());
    EXPECT_EQ(parsed.frontmatter->tags(), std::vector<std::string>{"ok"});
    EXPECT_FALSE(parsed.frontmatter->published());
}

// Both keys are required when reading a StubDraft from JSON; missing either one throws
// json::exception.
TEST(StubDraft, JSONFormNeedsBothKeys) {
    StubDraft d{"S.", {"a"}};
    EXPECT_EQ(json(d), json::parse(R"({"summary":"S.","tags":["a"]})"));
    EXPECT_EQ(json(d).get<StubDraft>(), d);
    EXPECT_THROW(json::parse(R"({"summary":"S."})").get<StubDraft>(), json::exception);
    EXPECT_THROW(json::parse(R"({"tags":[]})").get<StubDraft>(), json::exception);
}
