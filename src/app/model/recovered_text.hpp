#pragma once
// Recovered text: what the editor held unsaved when the program or its window ended and the note
// could not (or must not) be written, kept in a file of its own below the user's data folder,
// and listed there until the next start has reported it.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace welmora::RecoveredText {

// Where recovered text is kept: $XDG_DATA_HOME/welmora/recovered, or
// ~/.local/share/welmora/recovered.
std::filesystem::path standardFolder();

// Writes `text` to a new file in `folder` (made when missing, readable by its owner only), named
// after the vault, the note's path and the time: "<vault> - <folder> - <note> <date time>.md",
// numbered when that name is taken. The file is listed for `takeUnreported`. Answers its path;
// throws IOError when it cannot be written.
std::filesystem::path keep(const std::filesystem::path& folder, std::string_view vaultName, std::string_view notePath,
                           std::string_view text, std::chrono::system_clock::time_point when);

// The recovered files listed since the last call that are still there, oldest first; the list
// is emptied.
std::vector<std::filesystem::path> takeUnreported(const std::filesystem::path& folder);

}  // namespace welmora::RecoveredText
