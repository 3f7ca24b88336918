/*
 * Sends one forced tool call to the Anthropic Messages endpoint and turns the reply into an
 * LLMToolCall. callTool builds the JSON body and posts it through the llm_exchange helpers with
 * the API key header. It throws LLMError for a status other than 200, for a body that does not
 * parse, or for a reply without a tool_use block. Token usage is copied when the reply has it.
 */
#include "kit/ai/anthropic_client.hpp"

#include "kit/ai/llm_config.hpp"
#include "kit/ai/llm_exchange.hpp"
#include "kit/support/json_read.hpp"

namespace welmora {

using nlohmann::json;

namespace {
constexpr const char* anthropicProvider = "Anthropic";
}

std::string AnthropicClient::configuredModel(const Environment& environment) {
    return enhanceModelOverride(environment).value_or(std::string(defaultModel));
}

AnthropicClient::AnthropicClient(std::string apiKey, std::string model, std::string apiBase, http::Transport transport)
    : HTTPLLMProvider(std::move(apiKey), std::move(model), std::move(apiBase), std::move(transport)) {}

std::string AnthropicClient::endpoint() const {
    // A trailing "/" of the base is kept, as the address is documented to be scheme and host.
    std::string joined = apiBase() + "/v1/messages";
    // If the joined text does not parse as an address, the base is returned unchanged instead of
    // throwing.
    return llm_exchange::parsesAsAddress(joined) ? joined : apiBase();
}

LLMToolCall AnthropicClient::callTool(const std::string& system, const json& tool, const std::string& userText,
                                      int maxTokens) const {
    // The tool goes out as given; a tool without a name forces a tool of no name.
    std::string name = json_read::stringOr(tool, "name");
    json body = {
        {"model", model()},
        {"max_tokens", maxTokens},
        {"system", json::array({{{"type", "text"}, {"text", system}, {"cache_control", {{"type", "ephemeral"}}}}})},
        {"tools", json::array({tool})},
        {"tool_choice", {{"type", "tool"}, {"name", name}}},
        {"messages", json::array({{{"role", "user"}, {"content", userText}}})},
    };
    std::string encoded = llm_exchange::encode(body);
    auto response = llm_exchange::post(transport(), endpoint(),
                                       {{"x-api-key", apiKey()}, {"anthropic-version", "2023-06-01"}}, encoded, apiKey());
    if (response.status != 200) {
        throw LLMError(anthropicProvider, response.status, llm_exchange::errorMessage(response.status, response.body));
    }
    auto doc = json_read::parseObject(response.body);
    // A 200 whose body is not a JSON object is still reported as an LLMError with status 200 and a
    // fixed message.
    if (!doc) throw LLMError(anthropicProvider, 200, "unparseable response body");

    const json* input = nullptr;
    if (const json* content = json_read::objectArray(*doc, "content")) {
        for (const auto& block : *content) {
            const std::string* type = json_read::string(block, "type");
            if (!type || *type != "tool_use") continue;
            input = json_read::object(block, "input");
            break;  // only the first tool-use block counts
        }
    }
    if (!input) throw LLMError(anthropicProvider, 200, "no tool_use block in response");

    LLMToolCall call;
    call.input = *input;
    if (const json* usage = json_read::object(*doc, "usage")) {
        // A missing counter becomes 0. With no usage object at all, call.usage keeps whatever
        // LLMToolCall starts with.
        call.usage = LLMUsage{json_read::integer(*usage, "input_tokens").value_or(0),
                              json_read::integer(*usage, "output_tokens").value_or(0),
                              json_read::integer(*usage, "cache_creation_input_tokens").value_or(0),
                              json_read::integer(*usage, "cache_read_input_tokens").value_or(0)};
    }
    return call;
}

}  // namespace welmora
