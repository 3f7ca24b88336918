/*
 * Tests OpenAIClient against a FakeModelServer that replies with a body set by each test and
 * records the last request. The request is a POST to the base URL plus "/chat/completions" with
 * bearer auth, a system and a user message, and the tool rewritten as a function whose parameters
 * come from input_schema. tool_choice forces the model to call that function. The answer is the
 * JSON object parsed from the arguments string of the first tool call, and usage counts are copied
 * into LLMUsage when present. Malformed replies become an LLMError that carries status 200 and the
 * provider label.
 */
#include "kit/ai/openai_client.hpp"
#include "support/fake_model_server.hpp"

#include <gtest/gtest.h>

using nlohmann::json;
using welmora::LLMError;
using welmora::OpenAIClient;
using welmora::testing::FakeModelServer;

namespace {

// Written with input_schema, the form the client rewrites into an OpenAI function with
// "parameters".
const json linkTool = {
    {"name", "filter_mentions"},
    {"description", "Keep the real mentions."},
    {"input_schema", {{"type", "object"}, {"properties", {{"keep", {{"type", "array"}, {"items", {{"type", "integer"}}}}}}}}},
};

// Builds a minimal reply with one tool call whose arguments field is the given string. The
// function name "x" does not match linkTool's name, and the first case at 365 still succeeds, so
// the name is not checked.
std::string answerWithArguments(const std::string& arguments) {
    return json{{"choices", json::array({{{"message", {{"tool_calls", json::array({{{"function", {{"name", "x"}, {"arguments", arguments}}}}})}}}}})}}
        .dump();
}

}  // namespace

TEST(OpenAIClient, SendsOneForcedFunctionCallAndReadsItsArguments) {
    FakeModelServer fake;
    fake.reply(200, json{{"choices", json::array({{{"message", {{"tool_calls", json::array({{{"function", {{"arguments", R"({"keep": [1, 3]})"}}}}})}}}}})},
                         {"usage", {{"prompt_tokens", 50}, {"completion_tokens", 9}, {"prompt_tokens_details", {{"cached_tokens", 32}}}}}}
                        .dump());
    OpenAIClient client("sk-test", "gpt-test", fake.url("/v1"), "OpenAI", welmora::http::curlTransport());
    auto call = client.callTool("Be strict.", linkTool, "Mentions: ...", 300);
    EXPECT_EQ(call.input, json::parse(R"({"keep": [1, 3]})"));
    // prompt_tokens 50 and completion_tokens 9 fill the first two fields, and cached_tokens 32
    // fills the fourth. The third stays 0 because the reply has nothing for it.
    EXPECT_EQ(call.usage, (welmora::LLMUsage{50, 9, 0, 32}));

    auto request = fake.last();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/v1/chat/completions");
    EXPECT_EQ(request.header("Authorization"), "Bearer sk-test");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    json expected = {
        {"model", "gpt-test"},
        {"max_tokens", 300},
        {"messages", json::array({{{"role", "system"}, {"content", "Be strict."}}, {{"role", "user"}, {"content", "Mentions: ..."}}})},
        {"tools", json::array({{{"type", "function"},
                                {"function", {{"name", "filter_mentions"}, {"description", "Keep the real mentions."}, {"parameters", linkTool["input_schema"]}}}}})},
        {"tool_choice", {{"type", "function"}, {"function", {{"name", "filter_mentions"}}}}},
    };
    EXPECT_EQ(json::parse(request.body), expected);
}

TEST(OpenAIClient, EmptyKeyAndBareToolStillMakeAWellFormedRequest) {
    FakeModelServer fake;
    fake.reply(200, answerWithArguments("{}"));
    // A base ending in "///" and an empty key; the path checked below shows the extra slashes are
    // dropped.
    OpenAIClient client("", "local-model", fake.url("/v1///"), "OpenAI-compatible", welmora::http::curlTransport());
    auto call = client.callTool("s", json::object(), "u");
    EXPECT_FALSE(call.usage.has_value());
    auto request = fake.last();
    EXPECT_EQ(request.path, "/v1/chat/completions");
    // The header is sent with nothing after "Bearer " (the server trims the trailing space).
    EXPECT_EQ(request.header("Authorization").substr(0, 6), "Bearer");
    // The result is npos only if every character of the header is one of "B", "e", "a", "r" or a
    // space, so nothing follows the scheme word.
    EXPECT_EQ(request.header("Authorization").find_first_not_of("Bearer "), std::string::npos);
    auto body = json::parse(request.body);
    // With no limit passed, max_tokens is 8192. The bare tool falls back to the name "result", an
    // empty description and the parameters {"type": "object"}.
    EXPECT_EQ(body["max_tokens"], 8192);
    EXPECT_EQ(body["tools"][0]["function"], json({{"name", "result"}, {"description", ""}, {"parameters", {{"type", "object"}}}}));
    EXPECT_EQ(body["tool_choice"]["function"]["name"], "result");
}

TEST(OpenAIClient, EndpointIgnoresTrailingSlashes) {
    for (const char* base : {"https://api.example.com/v1", "https://api.example.com/v1/", "https://api.example.com/v1///"}) {
        // Built without a transport, since only the computed URL is compared and no request is
        // made.
        EXPECT_EQ(OpenAIClient("", "m", base, "OpenAI").endpoint(), "https://api.example.com/v1/chat/completions") << base;
    }
    // A base that does not parse as an address comes back as given, with nothing appended.
    EXPECT_EQ(OpenAIClient("", "m", "not an address", "OpenAI").endpoint(), "not an address");
}

TEST(OpenAIClient, AnswersNeedAnObjectInTheFirstToolCallArguments) {
    FakeModelServer fake;
    OpenAIClient client("k", "m", fake.url("/v1"), "OpenAI", welmora::http::curlTransport());
    const std::string none = "OpenAI API error 200: no function tool call in response";
    struct Case {
        std::string body;
        std::string error;  // empty: the answer is {"ok": true}
    };
    // Only a string holding a JSON object counts. Invalid JSON, an array, a number, arguments
    // given as an object rather than a string, an empty tool_calls or choices, and a missing
    // choices all give the same message. A body that is not JSON gives the unparseable message
    // instead.
    const Case cases[] = {
        {answerWithArguments(R"({"ok": true})"), ""},
        {answerWithArguments("{not json"), none},
        {answerWithArguments("[1, 2]"), none},
        {answerWithArguments("42"), none},
        {R"({"choices": [{"message": {"content": "plain text", "tool_calls": []}}]})", none},
        {R"({"choices": []})", none},
        {R"({"choices": [{"message": {"tool_calls": [{"function": {"arguments": {"ok": true}}}]}}]})", none},
        {R"({"object": "chat.completion"})", none},
        {"<html>oops</html>", "OpenAI API error 200: unparseable response body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        fake.reply(200, c.body);
        if (c.error.empty()) {
            EXPECT_EQ(client.callTool("s", linkTool, "u").input, json({{"ok", true}}));
            continue;
        }
        try {
            client.callTool("s", linkTool, "u");
            ADD_FAILURE() << "no error";
        } catch (const LLMError& e) {
            EXPECT_EQ(e.what(), c.error);
            EXPECT_EQ(e.status(), 200);
            // The provider is the label passed to the constructor, so an "OpenAI-compatible"
            // client would report that label instead.
            EXPECT_EQ(e.provider(), "OpenAI");
        }
    }
}

TEST(OpenAIClient, UsageWithoutDetailsHasNoCacheReads) {
    FakeModelServer fake;
    auto body = json::parse(answerWithArguments("{}"));
    // A prompt_tokens_details that is not an object is read as no cache reads, so the fourth field
    // is 0. A reply with no usage at all gives an empty optional, as at 338.
    body["usage"] = {{"prompt_tokens", 3}, {"completion_tokens", 4}, {"prompt_tokens_details", "none"}};
    fake.reply(200, body.dump());
    OpenAIClient client("k", "m", fake.url("/v1"), "OpenAI", welmora::http::curlTransport());
    EXPECT_EQ(client.callTool("s", linkTool, "u").usage, (welmora::LLMUsage{3, 4, 0, 0}));
}
