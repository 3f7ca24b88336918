#pragma once
// Which language-model provider, model, base address and key the AI features use, read again
// on every call from three places: the environment (command line, scripts), the preferences
// file (the settings window) and the Secret Service (API keys). Nothing is cached, so a change
// in the settings applies to the next AI job.
#include "kit/ai/llm_provider.hpp"
#include "kit/support/environment.hpp"
#include "kit/support/error.hpp"
#include "kit/support/preferences.hpp"
#include "kit/support_http/http.hpp"
#include "kit/support_secrets/secrets.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace welmora {

enum class LLMProviderKind { anthropic, openai, gemini, openAICompatible };

// Every kind, in display order.
inline constexpr std::array<LLMProviderKind, 4> allLLMProviderKinds = {
    LLMProviderKind::anthropic, LLMProviderKind::openai, LLMProviderKind::gemini, LLMProviderKind::openAICompatible};

// "anthropic", "openai", "gemini", "openAICompatible".
std::string_view rawValue(LLMProviderKind kind);
// An exact, case-sensitive match of a raw value; anything else gives nothing.
std::optional<LLMProviderKind> llmProviderKind(std::string_view rawValue);
std::string_view displayName(LLMProviderKind kind);
// The environment variables holding the kind's key, in the order they are consulted.
std::vector<std::string_view> keyEnvironmentVariables(LLMProviderKind kind);
std::string_view primaryEnvVar(LLMProviderKind kind);
// The kind's client's default model (AnthropicClient::defaultModel and the others).
std::string_view defaultModel(LLMProviderKind kind);
// The Secret Service account under which the kind's key is stored.
std::string_view secretAccount(LLMProviderKind kind);
// Every kind but the OpenAI-compatible one needs a key.
bool needsKey(LLMProviderKind kind);
// Only the OpenAI-compatible kind goes to the base address of the settings.
bool usesCustomBaseURL(LLMProviderKind kind);
// A key as typed into the settings, as it is stored: without the blanks (line breaks included)
// around it. Empty when nothing but blanks was typed.
std::string storableKey(std::string_view typed);

// The model the environment imposes on every kind: WELMORA_ENHANCE_MODEL when it is set and not
// empty. An empty value overrides nothing.
std::optional<std::string> enhanceModelOverride(const Environment& environment);

// Where the configuration is read from and written to.
struct LLMConfigSources {
    Environment environment = processEnvironment();
    std::shared_ptr<Preferences> preferences;
    std::shared_ptr<SecretStore> secrets;
    http::Transport transport = http::curlTransport();  // given to the providers built
};

// A setting that names no usable service: the message names the setting, never its value (which
// may hold something pasted by mistake, such as a key).
class LLMConfigError : public Error {
public:
    using Error::Error;
};

// Reads never throw. The setters of preferences throw IOError when the preferences file cannot
// be written, so a setting that was not kept is never reported as saved.
class LLMConfig {
public:
    explicit LLMConfig(LLMConfigSources sources);
    // The process environment, the user's preferences file and the Secret Service.
    static LLMConfig standard();

    // WELMORA_LLM_PROVIDER, else the preference "welmora.llm.provider", else anthropic;
    // values that are no raw value are passed over. Setting writes the preference.
    LLMProviderKind selectedProvider() const;
    void setSelectedProvider(LLMProviderKind kind) const;

    // The override (enhanceModelOverride), else the preference "welmora.llm.model.<kind>" when
    // not empty, else the kind's default model.
    std::string model(LLMProviderKind kind) const;
    void setModel(std::string_view model, LLMProviderKind kind) const;
    std::string currentModel() const;
    // enhanceModelOverride of this configuration's environment.
    std::optional<std::string> modelOverride() const;
    // The kind's model as the settings show it: model(kind), written as the kind's preference
    // when the preference holds something else (nothing, an empty text), so the model shown is
    // the one kept. An override is never made a preference. Throws IOError as setModel does.
    std::string settleModel(LLMProviderKind kind) const;

    // WELMORA_LLM_BASE_URL when present (even empty), else the preference
    // "welmora.llm.customBaseURL", else "".
    std::string customBaseURL() const;
    void setCustomBaseURL(std::string_view url) const;

    // The first non-empty key variable of the kind, else the stored key, else nothing.
    std::optional<std::string> resolveKey(LLMProviderKind kind) const;
    bool environmentKeySet(LLMProviderKind kind) const;
    bool hasStoredKey(LLMProviderKind kind) const;
    // Store or remove the kind's key; true when done. The key is stored as given.
    bool saveKey(std::string_view key, LLMProviderKind kind) const;
    bool clearKey(LLMProviderKind kind) const;

    // Whether the selected kind can be used: it has a key, or needs none.
    bool isConfigured() const;

    // The provider for the selected kind, or nothing when it lacks a key it needs. The
    // OpenAI-compatible kind goes to customBaseURL(), or to the public OpenAI address when that is
    // empty; a custom base that is not a full http or https address (such as
    // "192.168.1.50:11434/v1") throws LLMConfigError naming the setting, so note text and keys
    // never go to a service the user did not choose.
    std::shared_ptr<const LLMProvider> makeProvider() const;

    // Base addresses of the public services (the environment may replace them).
    std::string anthropicAPIBase() const;
    std::string openAIAPIBase() const;
    std::string geminiAPIBase() const;

private:
    std::optional<std::string> environmentKey(LLMProviderKind kind) const;

    LLMConfigSources sources_;
};

}  // namespace welmora
