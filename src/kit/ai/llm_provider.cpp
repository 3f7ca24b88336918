/*
 * Supplies the composed error text of LLMError and the two tool readers that each client uses when
 * it builds its request.
 */
#include "kit/ai/llm_provider.hpp"

#include "kit/support/json_read.hpp"

namespace welmora {

// The provider, status and bare message stay readable apart from the composed text.
LLMError::LLMError(std::string provider, long status, std::string message)
    : Error(provider + " API error " + std::to_string(status) + ": " + message),
      provider_(std::move(provider)),
      status_(status),
      message_(std::move(message)) {}

nlohmann::json LLMProvider::toolSchema(const nlohmann::json& tool) {
    if (const nlohmann::json* schema = json_read::object(tool, "input_schema")) return *schema;
    return nlohmann::json{{"type", "object"}};
}

std::string LLMProvider::toolName(const nlohmann::json& tool) { return json_read::stringOr(tool, "name", "result"); }

}  // namespace welmora
