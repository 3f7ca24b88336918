#pragma once
// The Anthropic Messages API: the system prompt marked for the prompt cache, the caller's tool
// as the only tool, its use forced; the answer is the first tool-use block's input.
#include "kit/ai/http_llm_provider.hpp"
#include "kit/support/environment.hpp"
#include "kit/support_http/http.hpp"

#include <string>
#include <string_view>

namespace welmora {

class AnthropicClient final : public HTTPLLMProvider {
public:
    // The model used when none is configured; the provider settings (defaultModel(kind)) read it here.
    static constexpr std::string_view defaultModel = "claude-sonnet-4-6";
    // The environment's model override (enhanceModelOverride: an empty value is none), else the
    // default model.
    static std::string configuredModel(const Environment& environment = processEnvironment());

    // `apiBase` is scheme and host; "/v1/messages" is appended to it as it is.
    AnthropicClient(std::string apiKey, std::string model, std::string apiBase,
                    http::Transport transport = http::curlTransport());

    using LLMProvider::callTool;
    LLMToolCall callTool(const std::string& system, const nlohmann::json& tool, const std::string& userText,
                         int maxTokens) const override;

    std::string endpoint() const;

private:
};

}  // namespace welmora
