#pragma once
// The user's Documents folder, where the example vault goes.
#include "kit/support/environment.hpp"

#include <filesystem>

namespace welmora {

// $XDG_DOCUMENTS_DIR when it is an absolute path, else ~/Documents, else the temporary folder.
std::filesystem::path documentsFolder(const Environment& environment);

// A folder that must not become a vault without asking: the file-system root or the home
// folder itself (each would be watched whole and served to agents).
bool needsVaultConfirmation(const std::filesystem::path& folder, const std::filesystem::path& home);

}  // namespace welmora
