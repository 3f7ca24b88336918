/*
 * Checks the Gemini client against a local fake model server: how a tool call becomes a
 * generateContent request, how a tool's JSON schema is converted to Gemini's schema form, how the
 * endpoint is built from the base address, and which replies end in LLMError. Each test sets the
 * fake's reply before calling, then reads the recorded request back with last(), so every check
 * follows one request and answer round.
 */
#include "kit/ai/gemini_client.hpp"
#include "support/fake_model_server.hpp"

#include <gtest/gtest.h>

using nlohmann::json;
using welmora::GeminiClient;
using welmora::LLMError;
using welmora::testing::FakeModelServer;

namespace {

// Wraps the parts in the one-candidate shape the client reads, candidates[0].content.parts, with
// the role set to model.
json candidateWithParts(json parts) {
    return {{"candidates", json::array({{{"content", {{"role", "model"}, {"parts", std::move(parts)}}}}})}};
}

}  // namespace

TEST(GeminiClient, AsksForJsonUnderTheConvertedSchemaAndJoinsTheParts) {
    FakeModelServer fake;
    // The answer text is split over two text parts around a part marked thought that has no text;
    // the client joins the text parts into {"title": "Café"}, so JSON cut mid-string still parses.
    auto reply = candidateWithParts(json::array({{{"text", R"({"title": "Caf)"}}, {{"thought", true}}, {{"text", "\u00e9\"}"}}}));
    reply["usageMetadata"] = {{"promptTokenCount", 11}, {"candidatesTokenCount", 4}, {"cachedContentTokenCount", 2}, {"totalTokenCount", 15}};
    fake.reply(200, reply.dump());
    json tool = {
        {"name", "draft_stub"},
        {"description", "not sent"},
        {"input_schema", {{"type", "object"}, {"additionalProperties", false}, {"properties", {{"title", {{"type", "string"}}}}}, {"required", {"title"}}}},
    };
    GeminiClient client("g-key", "gemini-test", fake.url("/v1beta/"), welmora::http::curlTransport());
    auto call = client.callTool("Draft a stub.", tool, "Topic", 256);
    EXPECT_EQ(call.input, json({{"title", "Caf\u00e9"}}));
    // promptTokenCount 11 and candidatesTokenCount 4 fill the first two usage fields and
    // cachedContentTokenCount 2 the fourth; the third stays 0 and totalTokenCount 15 is not
    // carried over.
    EXPECT_EQ(call.usage, (welmora::LLMUsage{11, 4, 0, 2}));

    auto request = fake.last();
    EXPECT_EQ(request.path, "/v1beta/models/gemini-test:generateContent");
    EXPECT_EQ(request.header("x-goog-api-key"), "g-key");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // Only the system text, the user text, the converted input schema and the token limit reach
    // the body; the tool's name and description are not sent, and additionalProperties is dropped.
    json expected = {
        {"systemInstruction", {{"parts", json::array({{{"text", "Draft a stub."}}})}}},
        {"contents", json::array({{{"role", "user"}, {"parts", json::array({{{"text", "Topic"}}})}}})},
        {"generationConfig",
         {{"responseMimeType", "application/json"},
          {"responseSchema", {{"type", "OBJECT"}, {"properties", {{"title", {{"type", "STRING"}}}}}, {"required", {"title"}}}},
          {"maxOutputTokens", 256}}},
    };
    EXPECT_EQ(json::parse(request.body), expected);
}

TEST(GeminiClient, SchemaConversion) {
    struct Case {
        const char* schema;
        const char* converted;
    };
    // Type names become upper case; minItems, title, default and additionalProperties are dropped;
    // a property that is not an object goes; a type given as a list is dropped while enum,
    // nullable and format stay; a non-string description goes; properties or items of the wrong
    // kind leave an empty object.
    const Case cases[] = {
        {R"({"type": "array", "minItems": 1, "items": {"type": "string", "description": "a tag", "title": "T"}})",
         R"({"type": "ARRAY", "items": {"type": "STRING", "description": "a tag"}})"},
        {R"({"type": "object", "properties": {"a": {"type": "boolean", "default": true}, "b": "not a schema",
             "c": {"type": "object", "additionalProperties": {"type": "string"}, "properties": {}}}})",
         R"({"type": "OBJECT", "properties": {"a": {"type": "BOOLEAN"}, "c": {"type": "OBJECT", "properties": {}}}})"},
        {R"({"type": ["string", "null"], "enum": ["x", "y"], "nullable": true, "format": "enum", "description": 3})",
         R"({"enum": ["x", "y"], "nullable": true, "format": "enum"})"},
        {R"({"properties": "none", "items": [1]})", R"({})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GeminiClient::geminiSchema(json::parse(c.schema)), json::parse(c.converted)) << c.schema;
    }
    // A tool without an input schema asks for a bare object.
    EXPECT_EQ(GeminiClient::geminiSchema(welmora::LLMProvider::toolSchema(json{{"name", "x"}})), json({{"type", "OBJECT"}}));
}

TEST(GeminiClient, EndpointIgnoresTrailingSlashesAndKeepsTheModelAsGiven) {
    // One, two or no trailing slashes all give the same single slash before models.
    for (const char* base : {"https://g.example.com/v1beta", "https://g.example.com/v1beta/", "https://g.example.com/v1beta//"}) {
        EXPECT_EQ(GeminiClient("k", "gemini-2.0-flash", base).endpoint(),
                  "https://g.example.com/v1beta/models/gemini-2.0-flash:generateContent")
            << base;
    }
}

TEST(GeminiClient, UnusableAnswers) {
    FakeModelServer fake;
    GeminiClient client("k", "m", fake.url("/v1beta"), welmora::http::curlTransport());
    // Every reply with no text part to read ends in this message, whatever the finishReason.
    const std::string empty = "Gemini API error 200: empty response (check finishReason / safety blocks)";
    struct Case {
        std::string body;
        std::string error;
    };
    // An array, or text with prose before the JSON, is a not-a-JSON-object error; an empty body
    // fails earlier as unparseable.
    const Case cases[] = {
        {R"({"candidates": [{"finishReason": "SAFETY"}]})", empty},
        {R"({"candidates": []})", empty},
        {candidateWithParts(json::array({{{"inlineData", {}}}})).dump(), empty},
        {candidateWithParts(json::array({{{"text", "[1, 2]"}}})).dump(), "Gemini API error 200: response was not a JSON object"},
        {candidateWithParts(json::array({{{"text", "Here you go: {"}}})).dump(), "Gemini API error 200: response was not a JSON object"},
        {"", "Gemini API error 200: unparseable response body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        fake.reply(200, c.body);
        try {
            client.callTool("s", json::object(), "u");
            ADD_FAILURE() << "no error";
        } catch (const LLMError& e) {
            EXPECT_EQ(e.what(), c.error);
        }
    }
}

TEST(GeminiClient, UsageWithOnlyThePromptCount) {
    FakeModelServer fake;
    auto reply = candidateWithParts(json::array({{{"text", "{}"}}}));
    // Counts absent from usageMetadata read as 0.
    reply["usageMetadata"] = {{"promptTokenCount", 9}};
    fake.reply(200, reply.dump());
    GeminiClient client("k", "m", fake.url("/v1beta"), welmora::http::curlTransport());
    EXPECT_EQ(client.callTool("s", json::object(), "u").usage, (welmora::LLMUsage{9, 0, 0, 0}));
}
