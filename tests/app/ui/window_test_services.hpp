#pragma once
// What a model in the window's tests takes from its surroundings: preferences and the Documents
// folder inside a temporary home folder, secrets in memory, no resource folder, no PDF maker.
// Onboarding counts as done, so no first-run sheet covers the window (tests of onboarding
// clear the preference).
#include "app/model/app_model.hpp"
#include "kit/support/secrets.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

namespace welmora::testing {

inline AppModel::Services windowTestServices(const std::filesystem::path& home) {
    Preferences preferences(home / "preferences.json");
    preferences.setBoolean("welmora.hasSeenOnboarding", true);
    return AppModel::Services{std::move(preferences),
                              std::make_shared<MemorySecretStore>(),
                              home / "Documents",
                              [] { return std::chrono::system_clock::now(); },
                              ResourceBundle(std::nullopt),
                              std::nullopt,
                              nullptr,
                              {},
                              processEnvironment(),
                              {}};
}

}  // namespace welmora::testing
