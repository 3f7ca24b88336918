#pragma once
// What the file system says of a note's file when it is read: its size, modification and change
// times (nanoseconds), inode and device. A saved index is trusted for a note only while its file
// still shows the same stamp, and only when the stamp was taken long enough after the file's last
// change that no file system's clock could have hidden a later one.
#include <sys/stat.h>

#include <chrono>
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
    // every later change apart (settledAt): a file changed shortly before it was stamped may be
    // written again within the same step of its file system's clock, leaving every field as it
    // was, so such a file is read again whatever its stamp says.
    bool known = false;
    bool settled = false;

    // The coarsest step of any file system's clock: FAT stamps files to two seconds (ext4 with
    // small inodes and many network file systems to one), and a file system may round either way.
    static constexpr std::int64_t settleNanoseconds = 2'000'000'000;

    // The stamp of the file at `path` (a symbolic link followed), taken before the file is read,
    // so that a write after it shows in the next stamp. An empty stamp when it cannot be looked at.
    static FileStamp of(const std::filesystem::path& path);
    // The same, taken when the clock read `takenNs` (clock()), just before the file is looked at.
    static FileStamp of(const std::filesystem::path& path, std::int64_t takenNs);
    // The stamp of a file whose facts `st` are, looked at when the clock read `takenNs`.
    static FileStamp of(const struct stat& st, std::int64_t takenNs);
    // Whether a file whose modification and change times are these, looked at when the clock read
    // `takenNs`, can change no more without its times showing it: both times are older than that
    // moment by more than the coarsest clock step of any file system. A later write then falls in
    // a later step and gets later times, however coarse the file system's clock. (A file changed
    // within that time, or whose times lie ahead of the clock, is not.) Git's rule for "racily
    // clean" files; the one rule every kept stamp or answer of a file is held to.
    static bool settledAt(std::int64_t modifiedNs, std::int64_t changedNs, std::int64_t takenNs);
    // The wall clock files are stamped against, in nanoseconds.
    static std::int64_t clock();

    // Whether a saved stamp still stands for the file that now shows `now`.
    bool sameFile(const FileStamp& now) const;

    friend bool operator==(const FileStamp&, const FileStamp&) = default;

    // For tests on a file system whose clock is known to be fine (nanoseconds from the kernel's
    // clock): while one lives, a file counts as settled `settleTime` after its last change rather
    // than after settleNanoseconds, so a test need not wait two seconds before each look.
    class SettleTimeForTests {
    public:
        explicit SettleTimeForTests(std::chrono::nanoseconds settleTime);
        ~SettleTimeForTests();
        SettleTimeForTests(const SettleTimeForTests&) = delete;
        SettleTimeForTests& operator=(const SettleTimeForTests&) = delete;

    private:
        std::int64_t previous_;
    };
};

// The stamps of a vault's notes as they were last read, by relative path.
using FileStamps = std::unordered_map<std::string, FileStamp>;

}  // namespace welmora
