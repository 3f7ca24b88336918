#pragma once
// Where the full-text index's database puts the files SQLite makes for itself without a name (a
// temporary database, its journals): a SQLite file system of its own for a chosen folder.
#include <filesystem>
#include <optional>
#include <string>

namespace welmora {

// The folder made when missing (private to the user), and its file system; empty when the folder
// cannot be made.
std::string fileSystemIn(const std::optional<std::filesystem::path>& folder);

}  // namespace welmora
