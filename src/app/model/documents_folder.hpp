#pragma once
// The user's Documents folder, where the example vault goes.
#include "kit/support/environment.hpp"

#include <filesystem>

namespace welmora {

// $XDG_DOCUMENTS_DIR when it is an absolute path, else ~/Documents, else the temporary folder.
std::filesystem::path documentsFolder(const Environment& environment);

}  // namespace welmora
