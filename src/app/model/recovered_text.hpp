#pragma once
// Recovered text: what the editor held unsaved when the program or its window ended and the note
// could not (or must not) be written, kept in a file of its own below the user's data folder
// (or, when that cannot take it, in another folder of the user's), and listed there until the
// next start has reported it.
#include "kit/support/environment.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace welmora::RecoveredText {

// Where recovered text is kept: $XDG_DATA_HOME/welmora/recovered, or
// ~/.local/share/welmora/recovered.
std::filesystem::path standardFolder();

// The folders recovered text goes to when the standard one cannot take it (a full disk, a data
// folder that cannot be made), best first, each of the user's own on another file system where
// the system has one: $XDG_RUNTIME_DIR/welmora/recovered (the session's folder, in memory until
// the user logs out), then ($XDG_CACHE_HOME or $HOME/.cache)/welmora/recovered. Variables that
// are unset or not absolute paths are passed over.
std::vector<std::filesystem::path> fallbackFolders(const Environment& environment);

// Whether `file`, kept by `keep`, lies below $XDG_RUNTIME_DIR: the session's folder, which the
// system empties when the user logs out or the machine shuts down.
bool goesWithTheSession(const std::filesystem::path& file, const Environment& environment);

// The longest name a recovery file gets, in bytes: what Linux's file systems take.
inline constexpr std::size_t kLongestName = 255;

// Writes `text` to a new file in the first of `folders` that takes it (each made when missing,
// for its owner alone: files::makePrivateFolder, the file 0600), named after the vault, the
// note's path and the time: "<vault> - <folder> - <note> <date time>.md", numbered when that name
// is taken. A name that would be longer than kLongestName is cut at a character's boundary and
// marked with a short hash of the whole ("<start>… <hash> <date time>.md"), so long notes never
// share one. The file is listed in its folder for `takeUnreported`. Answers its path; throws
// IOError naming why each folder failed.
std::filesystem::path keep(const std::vector<std::filesystem::path>& folders, std::string_view vaultName, std::string_view notePath,
                           std::string_view text, std::chrono::system_clock::time_point when);

// The recovered files listed in `folders` since the last call that are still there, oldest first
// in each folder, the folders in their order; the lists are emptied.
std::vector<std::filesystem::path> takeUnreported(const std::vector<std::filesystem::path>& folders);

}  // namespace welmora::RecoveredText
