/*
 * Talks to Chat Completions style endpoints. callTool builds one request in which the caller's
 * tool is the only function tool and tool_choice forces it. The request is encoded, posted with a
 * bearer header to endpoint(), and the first tool call's arguments string is read as the answer
 * object. A non-200 status becomes LLMError carrying the server's message. A 200 whose body or
 * arguments cannot be read becomes LLMError with status 200. Usage numbers are mapped into
 * LLMUsage when present.
 */
#include "kit/ai/openai_client.hpp"

#include "kit/ai/llm_exchange.hpp"
#include "kit/support/json_read.hpp"

namespace welmora {

using nlohmann::json;

OpenAIClient::OpenAIClient(std::string apiKey, std::string model, std::string apiBase, std::string providerName,
                           http::Transport transport)
    : HTTPLLMProvider(std::move(apiKey), std::move(model), std::move(apiBase), std::move(transport)),
      providerName_(std::move(providerName)) {}

// Example: a base ending in "/v1/" gives ".../v1/chat/completions"; an empty base stays empty.
std::string OpenAIClient::endpoint() const { return llm_exchange::joinTrimmed(apiBase(), "/chat/completions"); }

namespace {

// The answer: the first choice's first tool call's arguments, parsed as a JSON object.
std::optional<json> toolArguments(const json& doc) {
    const json* choices = json_read::objectArray(doc, "choices");
    // Each missing or empty level ends the walk with nullopt, which callTool reports as "no
    // function tool call in response".
    if (!choices || choices->empty()) return std::nullopt;
    const json* message = json_read::object(choices->front(), "message");
    if (!message) return std::nullopt;
    const json* calls = json_read::objectArray(*message, "tool_calls");
    if (!calls || calls->empty()) return std::nullopt;
    const json* function = json_read::object(calls->front(), "function");
    if (!function) return std::nullopt;
    const std::string* arguments = json_read::string(*function, "arguments");
    if (!arguments) return std::nullopt;
    // The arguments arrive as a JSON string holding the object, so they are parsed a second time.
    return json_read::parseObject(*arguments);
}

}  // namespace

LLMToolCall OpenAIClient::callTool(const std::string& system, const json& tool, const std::string& userText,
                                   int maxTokens) const {
    std::string name = toolName(tool);
    std::string description = json_read::stringOr(tool, "description");
    json body = {
        {"model", model()},
        {"max_tokens", maxTokens},
        {"messages", json::array({{{"role", "system"}, {"content", system}}, {{"role", "user"}, {"content", userText}}})},
        {"tools", json::array({{{"type", "function"},
                                {"function", {{"name", name}, {"description", description}, {"parameters", toolSchema(tool)}}}}})},
        {"tool_choice", {{"type", "function"}, {"function", {{"name", name}}}}},
    };
    std::string encoded = llm_exchange::encode(body);
    // The key goes both into the header and to post, which applies the plain-http rule; an empty
    // key still sends "Bearer " and skips that rule.
    auto response = llm_exchange::post(transport(), endpoint(), {{"Authorization", "Bearer " + apiKey()}}, encoded, apiKey());
    if (response.status != 200) {
        throw LLMError(providerName_, response.status, llm_exchange::errorMessage(response.status, response.body));
    }
    auto doc = json_read::parseObject(response.body);
    if (!doc) throw LLMError(providerName_, 200, "unparseable response body");
    auto answer = toolArguments(*doc);
    if (!answer) throw LLMError(providerName_, 200, "no function tool call in response");

    LLMToolCall call;
    call.input = std::move(*answer);
    if (const json* usage = json_read::object(*doc, "usage")) {
        // Stays 0 when "prompt_tokens_details" or its "cached_tokens" is absent.
        std::int64_t cached = 0;
        if (const json* details = json_read::object(*usage, "prompt_tokens_details")) {
            cached = json_read::integer(*details, "cached_tokens").value_or(0);
        }
        // Example: prompt_tokens 1200, completion_tokens 80, cached_tokens 1024 give {1200, 80, 0,
        // 1024}; this API reports no cache-creation count, so that field is 0.
        call.usage = LLMUsage{json_read::integer(*usage, "prompt_tokens").value_or(0),
                              json_read::integer(*usage, "completion_tokens").value_or(0), 0, cached};
    }
    return call;
}

}  // namespace welmora
