#pragma once
// What a model in the window's tests takes from its surroundings: preferences and the Documents
// folder inside a temporary home folder, secrets in memory, no resource folder, no PDF maker.
#include "app/model/app_model.hpp"
#include "kit/support/secrets.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

namespace welmora::testing {

inline AppModel::Services windowTestServices(const std::filesystem::path& home) {
    return AppModel::Services{Preferences(home / "preferences.json"),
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
