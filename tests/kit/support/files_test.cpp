#include "kit/support/error.hpp"
#include "kit/support/files.hpp"
#include "kit/support/parallel.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <sys/stat.h>
#include <vector>

using welmora::testing::TempDir;
namespace files = welmora::files;

TEST(Files, AtomicWriteReplacesContentKeepsModeAndLeavesNoTemporaries) {
    TempDir dir;
    auto p = dir.write("a.md", "old");
    ::chmod(p.c_str(), 0600);
    files::writeAtomically(p, "new text");
    EXPECT_EQ(dir.read("a.md"), "new text");
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(Files, AtomicWriteIntoMissingFolderFails) {
    TempDir dir;
    EXPECT_THROW(files::writeAtomically(dir / "missing/a.md", "x"), welmora::IOError);
}

TEST(Files, ReadTextRefusesFoldersMissingFilesAndNonUtf8) {
    TempDir dir;
    dir.write("bad.md", std::string("\xff\xfe", 2));
    std::filesystem::create_directories(dir / "folder.md");
    EXPECT_THROW(files::readTextFile(dir / "bad.md"), welmora::IOError);
    EXPECT_THROW(files::readTextFile(dir / "folder.md"), welmora::IOError);
    EXPECT_THROW(files::readTextFile(dir / "nope.md"), welmora::IOError);
    EXPECT_FALSE(files::tryReadTextFile(dir / "nope.md").has_value());
    dir.write("ok.md", "caf\u00e9");
    EXPECT_EQ(files::readTextFile(dir / "ok.md"), "caf\u00e9");
}

TEST(Files, IsWithinComparesWholeComponents) {
    EXPECT_TRUE(files::isWithin("/v/notes/a.md", "/v/notes"));
    EXPECT_TRUE(files::isWithin("/v/notes", "/v/notes/"));
    EXPECT_FALSE(files::isWithin("/v/notes2/c.md", "/v/notes"));
    EXPECT_FALSE(files::isWithin("/v/notes/../x.md", "/v/notes"));
    EXPECT_FALSE(files::isWithin("/elsewhere/b.md", "/v/notes"));
}

TEST(Parallel, EveryIndexRunsOnceAndFailuresPropagate) {
    std::vector<std::atomic<int>> hits(1000);
    welmora::parallelFor(hits.size(), [&](std::size_t i) { hits[i]++; });
    for (auto& h : hits) EXPECT_EQ(h.load(), 1);
    EXPECT_THROW(welmora::parallelFor(10, [](std::size_t i) { if (i == 7) throw std::runtime_error("x"); }),
                 std::runtime_error);
    welmora::parallelFor(0, [](std::size_t) { FAIL(); });
}
