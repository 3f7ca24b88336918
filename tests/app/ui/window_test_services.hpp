#pragma once
// What a model in the window's tests takes from its surroundings: preferences and the Documents
// folder inside a temporary home folder, secrets in memory, no resource folder, no PDF maker.
// Onboarding counts as done and an agent key is stored, so neither the first-run sheet nor the
// new key's sheet covers the window (tests of those sheets undo this).
#include "app/model/app_model.hpp"
#include "kit/support_secrets/secrets.hpp"
#include "kit/vault/index_cache.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

namespace welmora::testing {

inline AppModel::Services windowTestServices(const std::filesystem::path& home) {
    Preferences preferences(home / "preferences.json");
    preferences.setBoolean("welmora.hasSeenOnboarding", true);
    auto secrets = std::make_shared<MemorySecretStore>();
    secrets->save("wm_test_key_stored_before_the_window_opens", "api-key");
    AppModel::Services services{.preferences = std::move(preferences),
                                .secrets = std::move(secrets),
                                .documentsFolder = home / "Documents",
                                .recoveryFolder = home / "recovered"};
    // The vaults' indexes are kept between the models of a test, as the application keeps them.
    services.indexCacheFolder = [folder = home / "cache/indexes"](const std::filesystem::path& root) {
        return folder / IndexCache::folderFor(root).filename();
    };
    return services;
}

}  // namespace welmora::testing
