#pragma once
// File helpers: whole-file reads and the one atomic write every text file goes through.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace welmora::files {

// Writes `content` to `path` atomically: a temporary file in the same folder, fsync, rename, and
// an fsync of the folder so the rename survives a crash. An existing file keeps its permission
// bits; a new one gets 0666 less the process's file mode mask. When `path` is a symbolic link,
// the file it leads to is written and the link stays. With `within`, the file written (links
// followed) must lie inside that folder. Throws IOError with a readable message on failure.
void writeAtomically(const std::filesystem::path& path, std::string_view content,
                     const std::filesystem::path& within = {});

// Reads a whole regular file as bytes. Throws IOError when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// Reads a whole regular file and checks that it is UTF-8. Throws IOError otherwise.
std::string readTextFile(const std::filesystem::path& path);

// Reads a file, or nothing when it cannot be read or is not UTF-8.
std::optional<std::string> tryReadTextFile(const std::filesystem::path& path);

// Whether `path` equals `root` or lies below it, comparing whole path components of the
// lexically normal forms (so "/v/notes2" is not under "/v/notes").
bool isWithin(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace welmora::files
