#include "kit/ai/llm_provider.hpp"

#include "kit/ai/llm_exchange.hpp"

namespace welmora {

LLMError::LLMError(std::string provider, long status, std::string message)
    : Error(provider + " API error " + std::to_string(status) + ": " + message),
      provider_(std::move(provider)),
      status_(status),
      message_(std::move(message)) {}

AnthropicError::AnthropicError(long status, std::string message)
    : Error("Anthropic API error " + std::to_string(status) + ": " + message),
      status_(status),
      message_(std::move(message)) {}

nlohmann::json LLMProvider::toolSchema(const nlohmann::json& tool) {
    if (tool.is_object()) {
        auto it = tool.find("input_schema");
        if (it != tool.end() && it->is_object()) return *it;
    }
    return nlohmann::json{{"type", "object"}};
}

std::string LLMProvider::toolName(const nlohmann::json& tool) { return llm_exchange::stringMember(tool, "name", "result"); }

}  // namespace welmora
