// The AI settings as the window reads and writes them: the provider's configuration and the keys
// the keyring holds.
#include "app/model/app_model.hpp"

#include "kit/ai/llm_config.hpp"

namespace welmora {

// The AI settings as the settings window keeps them: the model's environment, its preferences
// file and what the keyring holds.
LLMConfig AppModel::llmConfig() const {
    LLMConfigSources sources;
    sources.environment = services_.environment;
    sources.preferences = std::make_shared<Preferences>(services_.preferences);
    sources.secrets = keyring_;
    return LLMConfig(std::move(sources));
}

bool AppModel::isLLMConfigured() const { return llmConfig().isConfigured(); }

std::shared_ptr<const LLMProvider> AppModel::languageModel() const { return llmConfig().makeProvider(); }

void AppModel::storeLLMKey(LLMProviderKind kind, std::string key, std::function<void(bool, const std::string&)> done) {
    keyring_->store(std::move(key), std::string(secretAccount(kind)), std::move(done));
}

void AppModel::clearLLMKey(LLMProviderKind kind, std::function<void(bool)> done) {
    keyring_->erase(std::string(secretAccount(kind)), std::move(done));
}

void AppModel::refreshLLMKey(LLMProviderKind kind) { keyring_->fetch({std::string(secretAccount(kind))}); }

}  // namespace welmora
