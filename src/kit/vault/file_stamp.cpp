/*
 * Stamps a file from stat(): its size, modification and change times in nanoseconds, inode and
 * device, marked settled only when both times lie more than the settle time before a clock reading
 * taken before the look. The path overloads stat the file and hand the result to the stat
 * overload, which calls settledAt. sameFile compares a saved, settled stamp with a fresh one field
 * by field. The settle time is one process-wide atomic that SettleTimeForTests swaps out for as
 * long as it lives.
 */
#include "kit/vault/file_stamp.hpp"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>

namespace welmora {

namespace {

std::int64_t nanoseconds(const struct timespec& at) { return static_cast<std::int64_t>(at.tv_sec) * 1'000'000'000 + at.tv_nsec; }

// How long after its last change a file counts as settled: settleNanoseconds, but for tests.
std::atomic<std::int64_t> settleTime{FileStamp::settleNanoseconds};

}  // namespace

std::int64_t FileStamp::clock() {
    struct timespec now{};
    // A failed read gives 0, which settledAt refuses, so every stamp taken against it is
    // unsettled.
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return 0;
    return nanoseconds(now);
}

bool FileStamp::settledAt(std::int64_t modifiedNs, std::int64_t changedNs, std::int64_t takenNs) {
    // A clock that could not be read (0) settles nothing.
    return takenNs > 0 && std::max(modifiedNs, changedNs) < takenNs - settleTime.load(std::memory_order_relaxed);
}

FileStamp FileStamp::of(const std::filesystem::path& path) { return of(path, clock()); }

FileStamp FileStamp::of(const std::filesystem::path& path, std::int64_t takenNs) {
    struct stat st{};
    // A file that cannot be stat'ed gets a default stamp, with known and settled both false, so
    // sameFile never matches it.
    if (::stat(path.c_str(), &st) != 0) return {};
    return of(st, takenNs);
}

FileStamp FileStamp::of(const struct stat& st, std::int64_t takenNs) {
    FileStamp stamp;
    stamp.size = static_cast<std::uint64_t>(st.st_size);
    stamp.modifiedNs = nanoseconds(st.st_mtim);
    stamp.changedNs = nanoseconds(st.st_ctim);
    stamp.inode = static_cast<std::uint64_t>(st.st_ino);
    stamp.device = static_cast<std::uint64_t>(st.st_dev);
    stamp.known = true;
    stamp.settled = settledAt(stamp.modifiedNs, stamp.changedNs, takenNs);
    return stamp;
}

bool FileStamp::sameFile(const FileStamp& now) const {
    // Only the saved side must be settled: an unsettled saved stamp could match a file written
    // again within the same clock step.
    return known && settled && now.known && size == now.size && modifiedNs == now.modifiedNs && changedNs == now.changedNs &&
           inode == now.inode && device == now.device;
}

// exchange returns the value it replaced, so guards that end in the reverse order of their making
// each put back what stood before them.
FileStamp::SettleTimeForTests::SettleTimeForTests(std::chrono::nanoseconds time)
    : previous_(settleTime.exchange(time.count())) {}

FileStamp::SettleTimeForTests::~SettleTimeForTests() { settleTime.store(previous_); }

}  // namespace welmora
