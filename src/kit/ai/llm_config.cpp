/*
 * Resolves the provider, model, base address and key for AI features, and builds the matching
 * client. A per-kind table holds each kind's raw name, display name, key variables, default model
 * and secret account, and the free functions read from it. The LLMConfig constructor fills in any
 * missing source. Each getter then checks the environment first, then preferences or secrets, then
 * the built-in default. makeProvider combines the selected kind, its model and its key with the
 * shared transport, and checks a custom base address before any request can go to it.
 */
#include "kit/ai/llm_config.hpp"

#include "kit/ai/anthropic_client.hpp"
#include "kit/ai/gemini_client.hpp"
#include "kit/ai/openai_client.hpp"
#include "kit/support/service_addresses.hpp"
#include "kit/support/text.hpp"
#include "kit/support/url.hpp"

namespace welmora {

namespace {

constexpr std::string_view providerKey = "welmora.llm.provider";
// The raw value is appended to this prefix, giving keys such as "welmora.llm.model.gemini".
constexpr std::string_view modelKeyPrefix = "welmora.llm.model.";
constexpr std::string_view customBaseKey = "welmora.llm.customBaseURL";

struct KindInfo {
    std::string_view raw;
    std::string_view display;
    std::vector<std::string_view> keyVariables;
    std::string_view model;
    std::string_view account;
};

// The table is indexed by the enum's integer value, so its rows must follow the declaration order
// of LLMProviderKind, one row per kind.
const KindInfo& info(LLMProviderKind kind) {
    static const KindInfo table[] = {
        {"anthropic", "Anthropic (Claude)", {"ANTHROPIC_API_KEY"}, AnthropicClient::defaultModel, "anthropic-api-key"},
        {"openai", "OpenAI", {"OPENAI_API_KEY"}, OpenAIClient::defaultModel, "openai-api-key"},
        {"gemini", "Google Gemini", {"GEMINI_API_KEY", "GOOGLE_API_KEY"}, GeminiClient::defaultModel, "gemini-api-key"},
        {"openAICompatible", "OpenAI-compatible (custom)", {"OPENAI_API_KEY"}, OpenAIClient::defaultModel,
         "openai-compatible-api-key"},
    };
    return table[static_cast<int>(kind)];
}

// Whether a base address names a service: an http or https URL with a host.
bool isServiceAddress(const std::string& base) {
    auto parsed = url::parse(base);
    if (!parsed || !parsed->authority || parsed->host().empty()) return false;
    std::string scheme = text::asciiLower(parsed->scheme);
    return scheme == "http" || scheme == "https";
}

}  // namespace

std::string_view rawValue(LLMProviderKind kind) { return info(kind).raw; }
std::string_view displayName(LLMProviderKind kind) { return info(kind).display; }
std::vector<std::string_view> keyEnvironmentVariables(LLMProviderKind kind) { return info(kind).keyVariables; }
// Every row lists at least one variable, so front() always has an element.
std::string_view primaryEnvVar(LLMProviderKind kind) { return info(kind).keyVariables.front(); }
std::string_view defaultModel(LLMProviderKind kind) { return info(kind).model; }
std::string_view secretAccount(LLMProviderKind kind) { return info(kind).account; }
bool needsKey(LLMProviderKind kind) { return kind != LLMProviderKind::openAICompatible; }
bool usesCustomBaseURL(LLMProviderKind kind) { return kind == LLMProviderKind::openAICompatible; }

std::string storableKey(std::string_view typed) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    const auto first = typed.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    // Once a non-blank is found, find_last_not_of cannot fail: "  sk-abc\n" gives "sk-abc".
    return std::string(typed.substr(first, typed.find_last_not_of(blanks) - first + 1));
}

std::optional<std::string> enhanceModelOverride(const Environment& environment) {
    // An empty std::function is checked before it is called.
    if (!environment) return std::nullopt;
    auto value = environment("WELMORA_ENHANCE_MODEL");
    if (!value || value->empty()) return std::nullopt;
    return value;
}

std::optional<LLMProviderKind> llmProviderKind(std::string_view raw) {
    for (auto kind : allLLMProviderKinds) {
        if (rawValue(kind) == raw) return kind;
    }
    return std::nullopt;
}

LLMConfig::LLMConfig(LLMConfigSources sources) : sources_(std::move(sources)) {
    // After these defaults every member can call environment, preferences and secrets without null
    // checks.
    if (!sources_.environment) sources_.environment = [](std::string_view) { return std::optional<std::string>(); };
    if (!sources_.preferences) sources_.preferences = std::make_shared<Preferences>(Preferences::standard());
    if (!sources_.secrets) sources_.secrets = std::make_shared<SecretServiceStore>();
    if (!sources_.transport) sources_.transport = http::curlTransport();
}

LLMConfig LLMConfig::standard() { return LLMConfig(LLMConfigSources{}); }

LLMProviderKind LLMConfig::selectedProvider() const {
    // An unrecognised value falls through to the preference instead of failing.
    if (auto value = sources_.environment("WELMORA_LLM_PROVIDER")) {
        if (auto kind = llmProviderKind(*value)) return *kind;
    }
    if (auto value = sources_.preferences->string(providerKey)) {
        if (auto kind = llmProviderKind(*value)) return *kind;
    }
    return LLMProviderKind::anthropic;
}

void LLMConfig::setSelectedProvider(LLMProviderKind kind) const {
    sources_.preferences->setString(providerKey, rawValue(kind));
}

std::string LLMConfig::model(LLMProviderKind kind) const {
    if (auto value = modelOverride()) return *value;
    // An empty preference is passed over, like a missing one, so the default model is used.
    if (auto value = sources_.preferences->string(std::string(modelKeyPrefix) + std::string(rawValue(kind)));
        value && !value->empty()) {
        return *value;
    }
    return std::string(defaultModel(kind));
}

void LLMConfig::setModel(std::string_view model, LLMProviderKind kind) const {
    sources_.preferences->setString(std::string(modelKeyPrefix) + std::string(rawValue(kind)), model);
}

std::string LLMConfig::currentModel() const { return model(selectedProvider()); }

std::optional<std::string> LLMConfig::modelOverride() const { return enhanceModelOverride(sources_.environment); }

std::string LLMConfig::settleModel(LLMProviderKind kind) const {
    // Writes only when there is no override and the stored preference differs. An absent or empty
    // preference gets the default model written; a preference that already matches causes no
    // write.
    const std::string resolved = model(kind);
    if (!modelOverride() &&
        sources_.preferences->string(std::string(modelKeyPrefix) + std::string(rawValue(kind))) != resolved) {
        setModel(resolved, kind);
    }
    return resolved;
}

std::string LLMConfig::customBaseURL() const {
    // A set variable wins even when empty, which hides the preference and, in makeProvider,
    // selects the public OpenAI address.
    if (auto value = sources_.environment("WELMORA_LLM_BASE_URL")) return *value;
    return sources_.preferences->string(customBaseKey).value_or("");
}

void LLMConfig::setCustomBaseURL(std::string_view url) const { sources_.preferences->setString(customBaseKey, url); }

std::optional<std::string> LLMConfig::environmentKey(LLMProviderKind kind) const {
    // For gemini, GEMINI_API_KEY is tried before GOOGLE_API_KEY. An empty value is skipped and the
    // next variable is tried.
    for (auto variable : keyEnvironmentVariables(kind)) {
        if (auto value = sources_.environment(variable); value && !value->empty()) return *value;
    }
    return std::nullopt;
}

std::optional<std::string> LLMConfig::resolveKey(LLMProviderKind kind) const {
    if (auto key = environmentKey(kind)) return key;
    return sources_.secrets->load(secretAccount(kind));
}

bool LLMConfig::environmentKeySet(LLMProviderKind kind) const { return environmentKey(kind).has_value(); }

bool LLMConfig::hasStoredKey(LLMProviderKind kind) const {
    return sources_.secrets->load(secretAccount(kind)).has_value();
}

bool LLMConfig::saveKey(std::string_view key, LLMProviderKind kind) const {
    return sources_.secrets->save(key, secretAccount(kind));
}

bool LLMConfig::clearKey(LLMProviderKind kind) const { return sources_.secrets->remove(secretAccount(kind)); }

bool LLMConfig::isConfigured() const {
    auto kind = selectedProvider();
    // The OpenAI-compatible kind counts as configured even with no key at all.
    return resolveKey(kind).has_value() || !needsKey(kind);
}

std::string LLMConfig::anthropicAPIBase() const { return services::address(services::anthropicAPI, sources_.environment); }
std::string LLMConfig::openAIAPIBase() const { return services::address(services::openAIAPI, sources_.environment); }
std::string LLMConfig::geminiAPIBase() const { return services::address(services::geminiAPI, sources_.environment); }

std::shared_ptr<const LLMProvider> LLMConfig::makeProvider() const {
    auto kind = selectedProvider();
    std::string chosenModel = model(kind);
    auto key = resolveKey(kind);
    // Only a kind that needs no key continues without one, and it gets "" as its key.
    if (!key && needsKey(kind)) return nullptr;
    std::string apiKey = key.value_or("");
    switch (kind) {
    case LLMProviderKind::anthropic:
        return std::make_shared<AnthropicClient>(apiKey, chosenModel, anthropicAPIBase(), sources_.transport);
    case LLMProviderKind::openai:
        return std::make_shared<OpenAIClient>(apiKey, chosenModel, openAIAPIBase(), "OpenAI", sources_.transport);
    case LLMProviderKind::gemini:
        return std::make_shared<GeminiClient>(apiKey, chosenModel, geminiAPIBase(), sources_.transport);
    case LLMProviderKind::openAICompatible: {
        std::string base = customBaseURL();
        if (base.empty()) {
            // No custom server set: the public OpenAI address. The key stored for the custom
            // server is not meant for it and stays home; only an OpenAI key from the environment goes.
            return std::make_shared<OpenAIClient>(environmentKey(kind).value_or(""), chosenModel, openAIAPIBase(),
                                                  "OpenAI-compatible", sources_.transport);
        }
        if (!isServiceAddress(base)) {
            // The message names the variable when it is set and the preference key otherwise,
            // never the value itself.
            std::string setting = sources_.environment("WELMORA_LLM_BASE_URL")
                                      ? std::string("WELMORA_LLM_BASE_URL")
                                      : "the setting " + std::string(customBaseKey);
            throw LLMConfigError("The OpenAI-compatible base address in " + setting +
                                 " is not a full http or https address. Write it with its scheme, such as "
                                 "http://192.168.1.50:11434/v1.");
        }
        return std::make_shared<OpenAIClient>(apiKey, chosenModel, base, "OpenAI-compatible", sources_.transport);
    }
    }
    // Reached only by a value outside the four enumerators, since every case above returns or
    // throws.
    return nullptr;
}

}  // namespace welmora
