#include "kit/vault/file_stamp.hpp"

#include <sys/stat.h>
#include <time.h>

namespace welmora {

namespace {

std::int64_t nanoseconds(const struct timespec& at) { return static_cast<std::int64_t>(at.tv_sec) * 1'000'000'000 + at.tv_nsec; }

}  // namespace

FileStamp FileStamp::of(const std::filesystem::path& path) {
    // The file system stamps files from the kernel's coarse clock, read here before the file:
    // a change time earlier than it means any later write gets a later one.
    struct timespec clock{};
    const bool clockKnown = ::clock_gettime(CLOCK_REALTIME_COARSE, &clock) == 0;
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return {};
    FileStamp stamp;
    stamp.size = static_cast<std::uint64_t>(st.st_size);
    stamp.modifiedNs = nanoseconds(st.st_mtim);
    stamp.changedNs = nanoseconds(st.st_ctim);
    stamp.inode = static_cast<std::uint64_t>(st.st_ino);
    stamp.device = static_cast<std::uint64_t>(st.st_dev);
    stamp.known = true;
    stamp.settled = clockKnown && stamp.changedNs < nanoseconds(clock);
    return stamp;
}

bool FileStamp::sameFile(const FileStamp& now) const {
    return known && settled && now.known && size == now.size && modifiedNs == now.modifiedNs && changedNs == now.changedNs &&
           inode == now.inode && device == now.device;
}

}  // namespace welmora
