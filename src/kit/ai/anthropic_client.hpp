#pragma once
// The Anthropic Messages API: the system prompt marked for the prompt cache, the caller's tool
// as the only tool, its use forced; the answer is the first tool-use block's input.
#include "kit/ai/llm_provider.hpp"
#include "kit/support/environment.hpp"
#include "kit/support/http.hpp"

#include <string>
#include <string_view>

namespace welmora {

class AnthropicClient final : public LLMProvider {
public:
    static constexpr std::string_view defaultModel = "claude-sonnet-4-6";
    // WELMORA_ENHANCE_MODEL when the environment holds it (an empty value included), else
    // the default model.
    static std::string configuredModel(const Environment& environment = processEnvironment());

    // `apiBase` is scheme and host; "/v1/messages" is appended to it as it is.
    AnthropicClient(std::string apiKey, std::string model, std::string apiBase,
                    http::Transport transport = http::curlTransport());

    using LLMProvider::callTool;
    LLMToolCall callTool(const std::string& system, const nlohmann::json& tool, const std::string& userText,
                         int maxTokens) const override;

    const std::string& apiKey() const { return apiKey_; }
    const std::string& model() const { return model_; }
    const std::string& apiBase() const { return apiBase_; }
    std::string endpoint() const;

private:
    std::string apiKey_;
    std::string model_;
    std::string apiBase_;
    http::Transport transport_;
};

}  // namespace welmora
