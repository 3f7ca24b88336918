// A file's stamp is trusted to tell every later change only when the file had not changed for
// longer than the coarsest step of any file system's clock when it was stamped.
#include "kit/vault/file_stamp.hpp"

#include "support/scratch_mount.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

namespace fs = std::filesystem;
using welmora::testing::ScratchMount;
using welmora::testing::TempDir;

namespace welmora {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

struct stat factsOf(const fs::path& path) {
    struct stat facts{};
    ::stat(path.c_str(), &facts);
    return facts;
}

std::int64_t nanoseconds(const struct timespec& at) { return static_cast<std::int64_t>(at.tv_sec) * kSecond + at.tv_nsec; }

}  // namespace

// With the clock injected: a stamp taken within two seconds of the file's last change (by either
// of its times) is not settled, whatever the file system's own step.
TEST(FileStamp, SettlesOnlyWhenBothTimesAreOlderThanAnyClockStep) {
    TempDir dir;
    const fs::path file = dir.write("a.md", "text");
    // The modification time put an hour back: the change time is still the write's.
    const timespec hourAgo[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), hourAgo, 0), 0);
    const struct stat facts = factsOf(file);
    const std::int64_t changed = nanoseconds(facts.st_ctim);
    const std::int64_t modified = nanoseconds(facts.st_mtim);
    ASSERT_LT(modified, changed - 3000 * kSecond);

    const struct {
        const char* when;
        std::int64_t taken;
        bool settled;
    } cases[] = {
        {"in the same instant", changed, false},
        {"a tenth of a second later", changed + kSecond / 10, false},
        {"one second later (ext4 with small inodes, SMB)", changed + kSecond, false},
        {"just under two seconds later (FAT)", changed + 2 * kSecond - 1, false},
        {"two seconds later", changed + 2 * kSecond, false},
        {"just over two seconds later", changed + 2 * kSecond + 1, true},
        {"a minute later", changed + 60 * kSecond, true},
        {"before the change (a clock set back)", changed - 10 * kSecond, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        const FileStamp stamp = FileStamp::of(file, c.taken);
        EXPECT_TRUE(stamp.known);
        EXPECT_EQ(stamp.changedNs, changed);
        EXPECT_EQ(stamp.settled, c.settled);
        EXPECT_EQ(FileStamp::settledAt(modified, changed, c.taken), c.settled);
        // An unsettled stamp stands for no file, not even the same one.
        EXPECT_EQ(stamp.sameFile(FileStamp::of(file, c.taken)), c.settled);
    }
    // A modification time ahead of the clock settles nothing either.
    EXPECT_FALSE(FileStamp::settledAt(changed + 3600 * kSecond, changed, changed + 60 * kSecond));
    EXPECT_FALSE(FileStamp::of(dir / "missing.md").known);
}

// On a file system that stamps files in whole seconds, a file just written is not settled by the
// real clock, although its change time is already behind it: a same-size write later in that
// second leaves its stamp as it is.
TEST(FileStamp, AFileJustWrittenOnACoarseFileSystemIsNotSettled) {
    TempDir dir;
    const ScratchMount coarse = ScratchMount::coarseExt4(dir / "coarse");
    if (!coarse) GTEST_SKIP() << coarse.whyNot();
    const fs::path file = dir / "coarse/a.md";
    std::ofstream(file) << "alpha";
    const FileStamp first = FileStamp::of(file);
    ASSERT_TRUE(first.known);
    EXPECT_EQ(first.changedNs % kSecond, 0) << "not a file system with whole-second times";
    EXPECT_LT(first.changedNs, FileStamp::clock());
    EXPECT_FALSE(first.settled);

    // A same-size write in the same second leaves every field of the stamp as it was.
    const std::int64_t second = first.changedNs / kSecond;
    std::ofstream(file, std::ios::in) << "gamma";
    const FileStamp again = FileStamp::of(file);
    if (again.changedNs / kSecond == second) {
        EXPECT_EQ(again.size, first.size);
        EXPECT_EQ(again.modifiedNs, first.modifiedNs);
        EXPECT_EQ(again.inode, first.inode);
        EXPECT_FALSE(first.sameFile(again));
    }
}

}  // namespace welmora
