/*
 * Checks how LLMConfig resolves the provider kind, model, base address and API key from three
 * places (a fixed environment, a preferences file and an in-memory secret store), how its setters
 * write back, and which client makeProvider builds from the result. ConfigPlaces gives each case
 * fresh places, and its config method can be called again to build a second configuration over the
 * same places. Most tests are tables of cases run in a loop under SCOPED_TRACE, so a failure names
 * its case. The last test sends one real request through the built client to a fake server.
 */
#include "kit/ai/anthropic_client.hpp"
#include "kit/ai/gemini_client.hpp"
#include "kit/ai/llm_config.hpp"
#include "kit/ai/openai_client.hpp"
#include "support/fake_model_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <map>

using nlohmann::json;
using welmora::LLMConfig;
using welmora::LLMConfigSources;
using welmora::LLMProviderKind;
using welmora::testing::TempDir;

namespace {

using Variables = std::map<std::string, std::string, std::less<>>;

// A configuration over a fixed environment, a preferences file in a temporary folder and an
// in-memory secret store.
struct ConfigPlaces {
    // Declared first so the preferences path below is formed from a folder that already exists,
    // since members initialize in declaration order.
    TempDir dir;
    std::shared_ptr<welmora::Preferences> preferences = std::make_shared<welmora::Preferences>(dir / "preferences.json");
    std::shared_ptr<welmora::MemorySecretStore> secrets = std::make_shared<welmora::MemorySecretStore>();

    // Each call builds a new LLMConfig over the same preferences and secrets, so one configuration
    // can check what another wrote; built clients use the curl transport and make real HTTP calls.
    LLMConfig config(Variables environment = {}, welmora::http::Transport transport = welmora::http::curlTransport()) {
        return LLMConfig(LLMConfigSources{welmora::fixedEnvironment(std::move(environment)), preferences, secrets, std::move(transport)});
    }
};

}  // namespace

TEST(LLMProviderKind, TableOfKinds) {
    using K = LLMProviderKind;
    EXPECT_EQ(welmora::allLLMProviderKinds, (std::array{K::anthropic, K::openai, K::gemini, K::openAICompatible}));
    // Each raw value parses back to its own kind.
    for (auto kind : welmora::allLLMProviderKinds) EXPECT_EQ(welmora::llmProviderKind(welmora::rawValue(kind)), kind);
    // Raw values keep the enum's spelling; display names, environment variables, secret accounts
    // and default models come from separate per-kind tables.
    EXPECT_EQ(welmora::rawValue(K::openAICompatible), "openAICompatible");
    EXPECT_EQ(welmora::displayName(K::gemini), "Google Gemini");
    EXPECT_EQ(welmora::primaryEnvVar(K::gemini), "GEMINI_API_KEY");
    EXPECT_EQ(welmora::secretAccount(K::openAICompatible), "openai-compatible-api-key");
    EXPECT_EQ(welmora::defaultModel(K::anthropic), "claude-sonnet-4-6");
    // Parsing takes only exact raw values: display names, the empty string and a raw value in
    // another letter case give no kind.
    for (const char* raw : {"Anthropic", "OpenAI", "Google Gemini", "", "openaicompatible"}) {
        EXPECT_FALSE(welmora::llmProviderKind(raw).has_value()) << raw;
    }
}

TEST(LLMConfig, ProviderModelAndBasePrecedence) {
    struct Case {
        const char* name;
        Variables environment;
        std::map<std::string, std::string> preferences;
        LLMProviderKind kind;
        std::string model;
        std::string customBase;
    };
    // For the kind, a WELMORA_LLM_PROVIDER that parses wins, one that does not parse falls through
    // to welmora.llm.provider rather than straight to the default, and anthropic is used when
    // neither gives a kind. For the model, a non-empty WELMORA_ENHANCE_MODEL beats the non-empty
    // preference welmora.llm.model.<raw kind>, which beats the kind's default. For the base,
    // WELMORA_LLM_BASE_URL wins whenever it is set, even to an empty string.
    const Case cases[] = {
        {"nothing set", {}, {}, LLMProviderKind::anthropic, "claude-sonnet-4-6", ""},
        {"preference", {}, {{"welmora.llm.provider", "gemini"}}, LLMProviderKind::gemini, "gemini-2.0-flash", ""},
        {"environment over preference", {{"WELMORA_LLM_PROVIDER", "openai"}}, {{"welmora.llm.provider", "gemini"}},
         LLMProviderKind::openai, "gpt-4o-mini", ""},
        {"environment display name ignored", {{"WELMORA_LLM_PROVIDER", "OpenAI"}}, {{"welmora.llm.provider", "gemini"}},
         LLMProviderKind::gemini, "gemini-2.0-flash", ""},
        {"environment letter case ignored", {{"WELMORA_LLM_PROVIDER", "Gemini"}}, {}, LLMProviderKind::anthropic,
         "claude-sonnet-4-6", ""},
        {"invalid preference ignored", {}, {{"welmora.llm.provider", "Google Gemini"}}, LLMProviderKind::anthropic,
         "claude-sonnet-4-6", ""},
        {"model preference per kind", {}, {{"welmora.llm.provider", "openai"}, {"welmora.llm.model.openai", "gpt-x"},
                                            {"welmora.llm.model.gemini", "g-x"}},
         LLMProviderKind::openai, "gpt-x", ""},
        {"empty model preference", {}, {{"welmora.llm.model.anthropic", ""}}, LLMProviderKind::anthropic,
         "claude-sonnet-4-6", ""},
        {"enhance model wins for every kind", {{"WELMORA_ENHANCE_MODEL", "m-env"}, {"WELMORA_LLM_PROVIDER", "gemini"}},
         {{"welmora.llm.model.gemini", "g-x"}}, LLMProviderKind::gemini, "m-env", ""},
        {"empty enhance model ignored", {{"WELMORA_ENHANCE_MODEL", ""}}, {{"welmora.llm.model.anthropic", "c-x"}},
         LLMProviderKind::anthropic, "c-x", ""},
        {"base preference", {}, {{"welmora.llm.customBaseURL", "http://127.0.0.1:1234/v1"}}, LLMProviderKind::anthropic,
         "claude-sonnet-4-6", "http://127.0.0.1:1234/v1"},
        {"base environment over preference", {{"WELMORA_LLM_BASE_URL", "http://localhost:8000/v1"}},
         {{"welmora.llm.customBaseURL", "http://127.0.0.1:1234/v1"}}, LLMProviderKind::anthropic, "claude-sonnet-4-6",
         "http://localhost:8000/v1"},
        {"empty base environment hides preference", {{"WELMORA_LLM_BASE_URL", ""}},
         {{"welmora.llm.customBaseURL", "http://127.0.0.1:1234/v1"}}, LLMProviderKind::anthropic, "claude-sonnet-4-6", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh places per case, so no preference or key leaks from one case into the next.
        ConfigPlaces setup;
        for (const auto& [key, value] : c.preferences) setup.preferences->setString(key, value);
        auto config = setup.config(c.environment);
        EXPECT_EQ(config.selectedProvider(), c.kind);
        // The default model follows the resolved kind: gemini-2.0-flash when the preference picks
        // gemini.
        EXPECT_EQ(config.currentModel(), c.model);
        EXPECT_EQ(config.customBaseURL(), c.customBase);
    }
}

// The model override has one meaning everywhere: set and not empty. The settings keep the
// resolved model as the kind's preference, but never an override.
TEST(LLMConfig, TheModelOverrideAndTheModelTheSettingsKeep) {
    struct Case {
        const char* name;
        Variables environment;
        std::optional<std::string> preference;  // "welmora.llm.model.openai" before
        std::optional<std::string> override;
        std::string settled;
        std::optional<std::string> kept;  // the preference after settleModel
    };
    // settled is what settleModel returns and what model(openai) gives afterwards; kept is the
    // stored preference then, nullopt meaning still absent. An empty preference counts as unset
    // and is overwritten with the default, while an override is returned but never written.
    const Case cases[] = {
        {"nothing set: the default is kept", {}, std::nullopt, std::nullopt, "gpt-4o-mini", "gpt-4o-mini"},
        {"an emptied preference: the default is kept", {}, "", std::nullopt, "gpt-4o-mini", "gpt-4o-mini"},
        {"a preference stays", {}, "gpt-x", std::nullopt, "gpt-x", "gpt-x"},
        {"an override is shown, never kept", {{"WELMORA_ENHANCE_MODEL", "m-env"}}, std::nullopt, "m-env", "m-env",
         std::nullopt},
        {"an override leaves a preference alone", {{"WELMORA_ENHANCE_MODEL", "m-env"}}, "gpt-x", "m-env", "m-env",
         "gpt-x"},
        {"an empty override is none", {{"WELMORA_ENHANCE_MODEL", ""}}, "", std::nullopt, "gpt-4o-mini", "gpt-4o-mini"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigPlaces setup;
        if (c.preference) setup.preferences->setString("welmora.llm.model.openai", *c.preference);
        const auto config = setup.config(c.environment);
        EXPECT_EQ(config.modelOverride(), c.override);
        // The free function reads the override straight from an environment and must agree with
        // the configuration built over it.
        EXPECT_EQ(welmora::enhanceModelOverride(welmora::fixedEnvironment(c.environment)), c.override);
        EXPECT_EQ(config.settleModel(LLMProviderKind::openai), c.settled);
        EXPECT_EQ(setup.preferences->string("welmora.llm.model.openai"), c.kept);
        EXPECT_EQ(config.model(LLMProviderKind::openai), c.settled);
        // settleModel writes only the preference of the kind it is given.
        EXPECT_FALSE(setup.preferences->contains("welmora.llm.model.anthropic")) << "only the kind asked for";
    }
    // The Anthropic client's own default follows the same rule.
    EXPECT_EQ(welmora::AnthropicClient::configuredModel(welmora::fixedEnvironment({{"WELMORA_ENHANCE_MODEL", ""}})),
              "claude-sonnet-4-6");
}

TEST(LLMConfig, AKeyIsStoredWithoutTheBlanksAroundIt) {
    // Spaces, tabs, carriage returns, newlines, vertical tabs and form feeds are cut from both
    // ends, the space inside "sk 2" stays, and a key of blanks alone becomes empty.
    EXPECT_EQ(welmora::storableKey("  sk-1 \t\r\n"), "sk-1");
    EXPECT_EQ(welmora::storableKey("\v sk 2\f"), "sk 2");
    EXPECT_EQ(welmora::storableKey(" \n\t "), "");
    EXPECT_EQ(welmora::storableKey(""), "");
}

TEST(LLMConfig, KeyPrecedence) {
    struct Case {
        const char* name;
        LLMProviderKind kind;
        Variables environment;
        std::map<std::string, std::string> stored;  // account -> key
        std::optional<std::string> key;
        bool fromEnvironment;
        bool stored_;
    };
    using K = LLMProviderKind;
    // A non-empty variable for the kind wins, and an empty one counts as unset so the stored key
    // is used. Gemini tries GEMINI_API_KEY then GOOGLE_API_KEY, skipping an empty first one.
    // openAICompatible shares OPENAI_API_KEY but has its own secret account, so the openai item is
    // never read for it. A stored empty key still counts: it resolves to "" rather than nullopt.
    // fromEnvironment is true only when the environment supplied the key; stored_ is true whenever
    // the kind's account has an item, even when the environment wins.
    const Case cases[] = {
        {"nothing", K::openai, {}, {}, std::nullopt, false, false},
        {"environment", K::anthropic, {{"ANTHROPIC_API_KEY", "env"}}, {}, "env", true, false},
        {"environment over stored", K::anthropic, {{"ANTHROPIC_API_KEY", "env"}}, {{"anthropic-api-key", "kept"}}, "env", true, true},
        {"empty environment falls to stored", K::anthropic, {{"ANTHROPIC_API_KEY", ""}}, {{"anthropic-api-key", "kept"}}, "kept", false, true},
        {"gemini first variable", K::gemini, {{"GEMINI_API_KEY", "g1"}, {"GOOGLE_API_KEY", "g2"}}, {}, "g1", true, false},
        {"gemini second variable", K::gemini, {{"GEMINI_API_KEY", ""}, {"GOOGLE_API_KEY", "g2"}}, {}, "g2", true, false},
        {"gemini only second", K::gemini, {{"GOOGLE_API_KEY", "g2"}}, {{"gemini-api-key", "kept"}}, "g2", true, true},
        {"other kind's variable", K::gemini, {{"OPENAI_API_KEY", "o"}}, {{"openai-api-key", "o2"}}, std::nullopt, false, false},
        {"compatible shares the variable", K::openAICompatible, {{"OPENAI_API_KEY", "o"}}, {}, "o", true, false},
        {"compatible has its own item", K::openAICompatible, {}, {{"openai-api-key", "o2"}, {"openai-compatible-api-key", "c"}}, "c", false, true},
        {"stored empty key", K::openai, {}, {{"openai-api-key", ""}}, "", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigPlaces setup;
        // save takes the key first and the account second.
        for (const auto& [account, key] : c.stored) setup.secrets->save(key, account);
        auto config = setup.config(c.environment);
        EXPECT_EQ(config.resolveKey(c.kind), c.key);
        EXPECT_EQ(config.environmentKeySet(c.kind), c.fromEnvironment);
        EXPECT_EQ(config.hasStoredKey(c.kind), c.stored_);
    }
}

TEST(LLMConfig, SettingsAreWrittenToPreferencesAndSecretsAndReadBackAtOnce) {
    ConfigPlaces setup;
    auto config = setup.config();
    // Each setter writes to the preferences at once; the model key carries the raw kind name, as
    // in welmora.llm.model.openAICompatible.
    config.setSelectedProvider(LLMProviderKind::openAICompatible);
    config.setModel("llama3", LLMProviderKind::openAICompatible);
    config.setCustomBaseURL("http://127.0.0.1:11434/v1");
    EXPECT_EQ(setup.preferences->string("welmora.llm.provider"), "openAICompatible");
    EXPECT_EQ(setup.preferences->string("welmora.llm.model.openAICompatible"), "llama3");
    // A second configuration over the same places sees the change (nothing is cached).
    auto other = setup.config();
    EXPECT_EQ(other.selectedProvider(), LLMProviderKind::openAICompatible);
    EXPECT_EQ(other.currentModel(), "llama3");
    EXPECT_EQ(other.customBaseURL(), "http://127.0.0.1:11434/v1");
    // The environment keeps winning while it holds a valid kind.
    EXPECT_EQ(setup.config({{"WELMORA_LLM_PROVIDER", "gemini"}}).selectedProvider(), LLMProviderKind::gemini);

    EXPECT_FALSE(config.hasStoredKey(LLMProviderKind::openai));
    // Keys are kept per account, so saving for openai leaves openAICompatible without a stored
    // key; saveKey and clearKey report with a bool, and clearing a key already gone gives false.
    EXPECT_TRUE(config.saveKey("sk-1", LLMProviderKind::openai));
    EXPECT_TRUE(config.hasStoredKey(LLMProviderKind::openai));
    EXPECT_FALSE(config.hasStoredKey(LLMProviderKind::openAICompatible));
    EXPECT_TRUE(config.clearKey(LLMProviderKind::openai));
    EXPECT_FALSE(config.hasStoredKey(LLMProviderKind::openai));
    EXPECT_FALSE(config.clearKey(LLMProviderKind::openai));
}

TEST(LLMConfig, WhichProviderIsBuilt) {
    struct Case {
        const char* name;
        Variables environment;
        std::map<std::string, std::string> preferences;
        std::map<std::string, std::string> stored;
        bool configured;
        std::string client;  // "" when no provider is built
        std::string key;
        std::string base;
        std::string providerName;
    };
    // configured is what isConfigured must say; client names the class makeProvider must build,
    // checked by dynamic_cast, and key, base and providerName are what that client reports.
    // Anthropic and OpenAI need a key, while openAICompatible counts as configured with no key and
    // no base and then targets the public OpenAI address. Each hosted kind has its own
    // WELMORA_*_BASE_URL variable that replaces its default address. providerName is checked only
    // for the OpenAI client.
    const Case cases[] = {
        {"anthropic without key", {}, {}, {}, false, "", "", "", ""},
        {"anthropic", {{"ANTHROPIC_API_KEY", "a"}}, {}, {}, true, "anthropic", "a", "https://api.anthropic.com", ""},
        {"anthropic address from the environment", {{"ANTHROPIC_API_KEY", "a"}, {"WELMORA_ANTHROPIC_BASE_URL", "http://127.0.0.1:9"}},
         {}, {}, true, "anthropic", "a", "http://127.0.0.1:9", ""},
        {"openai without key", {{"WELMORA_LLM_PROVIDER", "openai"}}, {}, {}, false, "", "", "", ""},
        {"openai stored key", {{"WELMORA_LLM_PROVIDER", "openai"}}, {}, {{"openai-api-key", "o"}}, true, "openai", "o",
         "https://api.openai.com/v1", "OpenAI"},
        {"openai address from the environment", {{"WELMORA_LLM_PROVIDER", "openai"}, {"OPENAI_API_KEY", "o"}, {"WELMORA_OPENAI_BASE_URL", "http://127.0.0.1:9/v1"}},
         {}, {}, true, "openai", "o", "http://127.0.0.1:9/v1", "OpenAI"},
        {"gemini", {{"GOOGLE_API_KEY", "g"}}, {{"welmora.llm.provider", "gemini"}}, {}, true, "gemini", "g",
         "https://generativelanguage.googleapis.com/v1beta", ""},
        {"gemini address from the environment", {{"GEMINI_API_KEY", "g"}, {"WELMORA_GEMINI_BASE_URL", "http://127.0.0.1:9/v1beta"}},
         {{"welmora.llm.provider", "gemini"}}, {}, true, "gemini", "g", "http://127.0.0.1:9/v1beta", ""},
        {"compatible without key or base", {{"WELMORA_LLM_PROVIDER", "openAICompatible"}}, {}, {}, true, "openai", "",
         "https://api.openai.com/v1", "OpenAI-compatible"},
        {"compatible with base and stored key", {{"WELMORA_LLM_PROVIDER", "openAICompatible"}},
         {{"welmora.llm.customBaseURL", "http://127.0.0.1:11434/v1"}}, {{"openai-compatible-api-key", "c"}}, true, "openai",
         "c", "http://127.0.0.1:11434/v1", "OpenAI-compatible"},
        // Falling back to the public address, the key kept for the custom server is not sent.
        {"compatible fallback keeps the stored key home", {{"WELMORA_LLM_PROVIDER", "openAICompatible"}, {"WELMORA_LLM_BASE_URL", ""}},
         {{"welmora.llm.customBaseURL", "http://127.0.0.1:11434/v1"}}, {{"openai-compatible-api-key", "c"}}, true, "openai",
         "", "https://api.openai.com/v1", "OpenAI-compatible"},
        {"compatible fallback with the OpenAI variable", {{"WELMORA_LLM_PROVIDER", "openAICompatible"}, {"OPENAI_API_KEY", "o"}},
         {}, {{"openai-compatible-api-key", "c"}}, true, "openai", "o", "https://api.openai.com/v1", "OpenAI-compatible"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigPlaces setup;
        for (const auto& [key, value] : c.preferences) setup.preferences->setString(key, value);
        for (const auto& [account, key] : c.stored) setup.secrets->save(key, account);
        auto config = setup.config(c.environment);
        EXPECT_EQ(config.isConfigured(), c.configured);
        // Gives nullptr in the rows where isConfigured is false.
        auto provider = config.makeProvider();
        if (c.client.empty()) {
            EXPECT_EQ(provider, nullptr);
        } else if (c.client == "anthropic") {
            auto* client = dynamic_cast<const welmora::AnthropicClient*>(provider.get());
            ASSERT_NE(client, nullptr);
            EXPECT_EQ(client->apiKey(), c.key);
            EXPECT_EQ(client->apiBase(), c.base);
            // No case sets a model, so each client carries its kind's default.
            EXPECT_EQ(client->model(), "claude-sonnet-4-6");
        } else if (c.client == "openai") {
            auto* client = dynamic_cast<const welmora::OpenAIClient*>(provider.get());
            ASSERT_NE(client, nullptr);
            EXPECT_EQ(client->apiKey(), c.key);
            EXPECT_EQ(client->apiBase(), c.base);
            EXPECT_EQ(client->providerName(), c.providerName);
            EXPECT_EQ(client->model(), "gpt-4o-mini");
        } else {
            // Any other client name means the Gemini client.
            auto* client = dynamic_cast<const welmora::GeminiClient*>(provider.get());
            ASSERT_NE(client, nullptr);
            EXPECT_EQ(client->apiKey(), c.key);
            EXPECT_EQ(client->apiBase(), c.base);
            EXPECT_EQ(client->model(), "gemini-2.0-flash");
        }
    }
}

TEST(LLMConfig, AnUnusableCompatibleBaseIsAnErrorNamingTheSettingNeverTheOpenAIAddress) {
    struct Case {
        Variables environment;
        std::string preference;
        std::string setting;
    };
    const std::string fromEnvironment = "WELMORA_LLM_BASE_URL";
    const std::string fromPreference = "the setting welmora.llm.customBaseURL";
    // Refused: no scheme, a scheme other than http or https, no host, and text that is no address
    // at all. In the second case the preference is usable, yet the environment value is the one
    // used and named. The message names where the value came from, never the value.
    const Case cases[] = {
        {{{"WELMORA_LLM_BASE_URL", "192.168.1.50:11434/v1"}}, "", fromEnvironment},
        {{{"WELMORA_LLM_BASE_URL", "localhost:11434/v1"}}, "http://127.0.0.1:11434/v1", fromEnvironment},
        {{{"WELMORA_LLM_BASE_URL", "ftp://192.168.1.50/v1"}}, "", fromEnvironment},
        {{{"WELMORA_LLM_BASE_URL", "http:///v1"}}, "", fromEnvironment},
        {{}, "my server", fromPreference},
        {{}, "sk-pasted-here-by-mistake", fromPreference},  // the message never shows the value
    };
    for (const auto& c : cases) {
        ConfigPlaces setup;
        Variables environment = c.environment;
        // The kind is forced to openAICompatible and a key is given, so only the base address can
        // stop the build.
        environment["WELMORA_LLM_PROVIDER"] = "openAICompatible";
        environment["OPENAI_API_KEY"] = "sk-env";
        if (!c.preference.empty()) setup.preferences->setString("welmora.llm.customBaseURL", c.preference);
        auto config = setup.config(environment);
        // Traces the resolved base so a failing case shows which value was used.
        SCOPED_TRACE(config.customBaseURL());
        try {
            config.makeProvider();
            ADD_FAILURE() << "a provider was built";
        } catch (const welmora::LLMConfigError& e) {
            EXPECT_EQ(std::string(e.what()), "The OpenAI-compatible base address in " + c.setting +
                                                 " is not a full http or https address. Write it with its scheme, "
                                                 "such as http://192.168.1.50:11434/v1.");
        }
    }
}

TEST(LLMConfig, TheBuiltProviderTalksToTheConfiguredServer) {
    welmora::testing::FakeModelServer fake;
    // The tool call has arguments but no function name; the client parses the arguments string
    // into the call's input.
    fake.reply(200, R"({"choices": [{"message": {"tool_calls": [{"function": {"arguments": "{\"ok\": true}"}}]}}]})");
    ConfigPlaces setup;
    setup.secrets->save("local-key", "openai-compatible-api-key");
    // The base ends in a slash, yet the recorded path has a single slash before chat/completions;
    // the stored compatible key becomes the bearer token and the override sets the model sent in
    // the body.
    auto config = setup.config({{"WELMORA_LLM_PROVIDER", "openAICompatible"}, {"WELMORA_LLM_BASE_URL", fake.url("/v1/")},
                                {"WELMORA_ENHANCE_MODEL", "llama3"}});
    auto provider = config.makeProvider();
    ASSERT_NE(provider, nullptr);
    EXPECT_EQ(provider->callTool("s", json{{"name", "t"}}, "u").input, json({{"ok", true}}));
    EXPECT_EQ(fake.last().path, "/v1/chat/completions");
    EXPECT_EQ(fake.last().header("Authorization"), "Bearer local-key");
    EXPECT_EQ(json::parse(fake.last().body)["model"], "llama3");
}
