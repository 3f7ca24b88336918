#pragma once
// File helpers: whole-file reads and the one atomic write every text file goes through.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace welmora::files {

// Writes `content` to `path` atomically: a temporary file in the same folder, fsync, rename.
// An existing file's permission bits are kept. Throws IOError with a readable message on failure.
void writeAtomically(const std::filesystem::path& path, std::string_view content);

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
