#pragma once
// Runs the built `welmora` executable the way the command-line tests need it: with HOME and the
// XDG folders inside a test folder, so nothing the program creates lands in the user's.
#include "kit/support/process.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace welmora::testing {

// HOME, XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_DOCUMENTS_DIR point below `home`; entries of
// `environment` ("NAME=value") are added and replace those defaults of the same name.
process::Result runWelmora(const std::vector<std::string>& args, const std::filesystem::path& home,
                           const std::vector<std::string>& environment = {},
                           std::optional<std::filesystem::path> workingDirectory = std::nullopt);

}  // namespace welmora::testing
