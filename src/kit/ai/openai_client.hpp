#pragma once
// The OpenAI Chat Completions API, also spoken by local model servers and gateways: the
// caller's tool becomes the one function tool, forced; the answer is the JSON object in the
// arguments of the first tool call of the first choice.
#include "kit/ai/http_llm_provider.hpp"
#include "kit/support/service_addresses.hpp"
#include "kit/support_http/http.hpp"

#include <string>
#include <string_view>

namespace welmora {

class OpenAIClient final : public HTTPLLMProvider {
public:
    // The model used when none is configured, for the OpenAI service and OpenAI-compatible servers
    // alike; the provider settings (defaultModel(kind)) read it here.
    static constexpr std::string_view defaultModel = "gpt-4o-mini";
    // The public API's base address, with its version path.
    static constexpr std::string_view defaultAPIBase = services::openAIAPI.defaultValue;

    // `apiBase` includes the version path; `providerName` ("OpenAI", "OpenAI-compatible") is
    // put into every error. The key may be empty: the "Authorization" header is still sent.
    OpenAIClient(std::string apiKey, std::string model, std::string apiBase, std::string providerName,
                 http::Transport transport = http::curlTransport());

    using LLMProvider::callTool;
    LLMToolCall callTool(const std::string& system, const nlohmann::json& tool, const std::string& userText,
                         int maxTokens) const override;

    const std::string& providerName() const { return providerName_; }
    // The base without trailing "/", then "/chat/completions".
    std::string endpoint() const;

private:
    std::string providerName_;
};

}  // namespace welmora
