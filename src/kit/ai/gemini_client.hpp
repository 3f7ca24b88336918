#pragma once
// The Gemini generateContent API: no tool call; the tool's input schema becomes a response
// schema and the model answers with JSON text constrained by it.
#include "kit/ai/http_llm_provider.hpp"
#include "kit/support/service_addresses.hpp"
#include "kit/support_http/http.hpp"

#include <string>
#include <string_view>

namespace welmora {

class GeminiClient final : public HTTPLLMProvider {
public:
    // The model used when none is configured; the provider settings (defaultModel(kind)) read it here.
    static constexpr std::string_view defaultModel = "gemini-2.0-flash";
    // The public API's base address, with its version path.
    static constexpr std::string_view defaultAPIBase = services::geminiAPI.defaultValue;

    // The key goes in the "x-goog-api-key" header, never in the address.
    GeminiClient(std::string apiKey, std::string model, std::string apiBase,
                 http::Transport transport = http::curlTransport());

    using LLMProvider::callTool;
    LLMToolCall callTool(const std::string& system, const nlohmann::json& tool, const std::string& userText,
                         int maxTokens) const override;

    // A JSON Schema in Gemini's form: upper-case types; only "type", "description", "enum",
    // "required", "nullable", "format", "properties" and "items" are kept, recursively.
    static nlohmann::json geminiSchema(const nlohmann::json& schema);

    // The base without trailing "/", then "/models/<model>:generateContent".
    std::string endpoint() const;

private:
};

}  // namespace welmora
