#pragma once
// What the file system says of a note's file when it is read: its size, modification and change
// times (nanoseconds), inode and device. A saved index is trusted for a note only while its file
// still shows the same stamp.
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>

namespace welmora {

struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;  // the inode's change time: moved on by every write, never set by a program
    std::uint64_t inode = 0;
    std::uint64_t device = 0;
    // Whether the file was stamped at all (it could be looked at), and whether its stamp tells
    // every later change apart: a write in the same tick of the file system's clock as the
    // stamp could leave every field as it was, so a file changed in that tick is not settled and
    // is read again whatever its stamp says.
    bool known = false;
    bool settled = false;

    // The stamp of the file at `path` (a symbolic link followed), taken before the file is read,
    // so that a write after it shows in the next stamp. An empty stamp when it cannot be looked at.
    static FileStamp of(const std::filesystem::path& path);
    // Whether a saved stamp still stands for the file that now shows `now`.
    bool sameFile(const FileStamp& now) const;

    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamps of a vault's notes as they were last read, by relative path.
using FileStamps = std::unordered_map<std::string, FileStamp>;

}  // namespace welmora
