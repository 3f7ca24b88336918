#include "kit/ai/anthropic_client.hpp"

#include "kit/ai/llm_exchange.hpp"

namespace welmora {

using nlohmann::json;

std::string AnthropicClient::configuredModel(const Environment& environment) {
    if (environment) {
        if (auto value = environment("WELMORA_ENHANCE_MODEL")) return *value;
    }
    return std::string(defaultModel);
}

AnthropicClient::AnthropicClient(std::string apiKey, std::string model, std::string apiBase, http::Transport transport)
    : HTTPLLMProvider(std::move(apiKey), std::move(model), std::move(apiBase), std::move(transport)) {}

std::string AnthropicClient::endpoint() const {
    // A trailing "/" of the base is kept, as the address is documented to be scheme and host.
    std::string joined = apiBase() + "/v1/messages";
    return llm_exchange::parsesAsAddress(joined) ? joined : apiBase();
}

LLMToolCall AnthropicClient::callTool(const std::string& system, const json& tool, const std::string& userText,
                                      int maxTokens) const {
    // The tool goes out as given; a tool without a name forces a tool of no name.
    std::string name = llm_exchange::stringMember(tool, "name");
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
        throw AnthropicError(response.status, llm_exchange::errorMessage(response.status, response.body));
    }
    auto doc = llm_exchange::parseObject(response.body);
    if (!doc) throw AnthropicError(200, "unparseable response body");

    const json* input = nullptr;
    if (const json* content = llm_exchange::objectArray(*doc, "content")) {
        for (const auto& block : *content) {
            auto type = block.find("type");
            if (type == block.end() || *type != "tool_use") continue;
            auto found = block.find("input");
            if (found != block.end() && found->is_object()) input = &*found;
            break;  // only the first tool-use block counts
        }
    }
    if (!input) throw AnthropicError(200, "no tool_use block in response");

    LLMToolCall call;
    call.input = *input;
    if (const json* usage = llm_exchange::objectMember(*doc, "usage")) {
        call.usage = LLMUsage{llm_exchange::counter(*usage, "input_tokens"), llm_exchange::counter(*usage, "output_tokens"),
                              llm_exchange::counter(*usage, "cache_creation_input_tokens"),
                              llm_exchange::counter(*usage, "cache_read_input_tokens")};
    }
    return call;
}

}  // namespace welmora
