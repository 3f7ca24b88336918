#include "kit/ai/anthropic_client.hpp"
#include "support/fake_model_server.hpp"

#include <gtest/gtest.h>

using nlohmann::json;
using welmora::AnthropicClient;
using welmora::LLMError;
using welmora::testing::FakeModelServer;

namespace {

const json tagTool = {
    {"name", "suggest_tags"},
    {"description", "Suggest tags for a note."},
    {"input_schema", {{"type", "object"}, {"properties", {{"tags", {{"type", "array"}, {"items", {{"type", "string"}}}}}}}, {"required", {"tags"}}}},
};

std::string failureOf(const AnthropicClient& client, const json& tool = tagTool) {
    try {
        client.callTool("sys", tool, "user");
    } catch (const LLMError& e) {  // one error class for every provider
        return e.what();
    }
    return "(no error)";
}

}  // namespace

TEST(AnthropicClient, SendsOneForcedToolCallWithTheCachedSystemPrompt) {
    FakeModelServer fake;
    fake.reply(200, R"({"content": [{"type": "text", "text": "Sure."},
                                    {"type": "tool_use", "name": "suggest_tags", "input": {"tags": ["a", "b"]}}],
                        "usage": {"input_tokens": 120, "output_tokens": 30,
                                  "cache_creation_input_tokens": 100, "cache_read_input_tokens": 7}})");
    AnthropicClient client("sk-ant-test", "claude-test", fake.url(), welmora::http::curlTransport());
    auto call = client.callTool("You tag notes.", tagTool, "A note about caf\u00e9s.", 512);

    EXPECT_EQ(call.input, json::parse(R"({"tags": ["a", "b"]})"));
    ASSERT_TRUE(call.usage.has_value());
    EXPECT_EQ(*call.usage, (welmora::LLMUsage{120, 30, 100, 7}));

    ASSERT_EQ(fake.requests().size(), 1u);
    auto request = fake.last();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/v1/messages");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("x-api-key"), "sk-ant-test");
    EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
    json expected = {
        {"model", "claude-test"},
        {"max_tokens", 512},
        {"system", json::array({{{"type", "text"}, {"text", "You tag notes."}, {"cache_control", {{"type", "ephemeral"}}}}})},
        {"tools", json::array({tagTool})},
        {"tool_choice", {{"type", "tool"}, {"name", "suggest_tags"}}},
        {"messages", json::array({{{"role", "user"}, {"content", "A note about caf\u00e9s."}}})},
    };
    EXPECT_EQ(json::parse(request.body), expected);
}

TEST(AnthropicClient, DefaultsAndEdgesOfTheRequest) {
    FakeModelServer fake;
    fake.reply(200, R"({"content": [{"type": "tool_use", "input": {}}]})");
    // A base ending in "/" keeps it: the path starts with two slashes.
    AnthropicClient client("k", "m", fake.url("/"), welmora::http::curlTransport());
    auto call = client.callTool("s", json{{"description", "no name"}}, "u");
    EXPECT_FALSE(call.usage.has_value());
    auto body = json::parse(fake.last().body);
    EXPECT_EQ(fake.last().path, "//v1/messages");
    EXPECT_EQ(body["max_tokens"], 8192);
    EXPECT_EQ(body["tool_choice"]["name"], "");
    EXPECT_EQ(body["tools"][0], json({{"description", "no name"}}));

    EXPECT_EQ(AnthropicClient::configuredModel(welmora::fixedEnvironment({})), "claude-sonnet-4-6");
    EXPECT_EQ(AnthropicClient::configuredModel(welmora::fixedEnvironment({{"WELMORA_ENHANCE_MODEL", "x"}})), "x");
}

TEST(AnthropicClient, AnswersAreTakenFromTheFirstToolUseBlockOnly) {
    FakeModelServer fake;
    AnthropicClient client("k", "m", fake.url(), welmora::http::curlTransport());
    struct Case {
        const char* body;
        const char* answer;  // nullptr: the call fails with `error`
        const char* error;
    };
    const Case cases[] = {
        {R"({"content": [{"type": "tool_use", "input": {"n": 1}}, {"type": "tool_use", "input": {"n": 2}}]})", R"({"n": 1})", nullptr},
        {R"({"content": [{"type": "tool_use", "input": "text"}, {"type": "tool_use", "input": {"n": 2}}]})", nullptr,
         "Anthropic API error 200: no tool_use block in response"},
        {R"({"content": [{"type": "text", "text": "I will not."}]})", nullptr, "Anthropic API error 200: no tool_use block in response"},
        {R"({"id": "msg"})", nullptr, "Anthropic API error 200: no tool_use block in response"},
        {R"({"content": "tool_use"})", nullptr, "Anthropic API error 200: no tool_use block in response"},
        {"not json", nullptr, "Anthropic API error 200: unparseable response body"},
        {"[1, 2]", nullptr, "Anthropic API error 200: unparseable response body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        fake.reply(200, c.body);
        if (c.answer) {
            EXPECT_EQ(client.callTool("s", tagTool, "u").input, json::parse(c.answer));
        } else {
            EXPECT_EQ(failureOf(client), c.error);
        }
    }
}

TEST(AnthropicClient, UsageCountersMissingOrNotIntegersAreZero) {
    FakeModelServer fake;
    fake.reply(200, R"({"content": [{"type": "tool_use", "input": {}}],
                        "usage": {"input_tokens": 5, "output_tokens": "7", "cache_read_input_tokens": 1.5}})");
    AnthropicClient client("k", "m", fake.url(), welmora::http::curlTransport());
    EXPECT_EQ(client.callTool("s", tagTool, "u").usage, (welmora::LLMUsage{5, 0, 0, 0}));
}
