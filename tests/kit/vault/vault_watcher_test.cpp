/*
 * Drives a VaultWatcher over real temporary folders and checks what reaches its owner: changes
 * anywhere below the root, each burst folded into one callback after a quiet debounce delay, and
 * relative paths in which a folder stands for its contents. Warnings must go to the owner's
 * Warning callback and never to stderr. It also checks lifetimes: stop and destruction cancel a
 * pending callback, wait for a running one, and may be called from inside the callback. The helper
 * classes record callbacks under a mutex, and the test thread waits on a condition variable for at
 * most kPatience.
 */
#include "kit/vault/vault_watcher.hpp"
#include "support/descriptor_shortage.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace welmora {

// Builds a watcher with a given watchLimit, so a test can run out of watches with only a few
// folders. A callback without arguments is adapted to the Changes one by dropping the changes.
struct VaultWatcherTestAccess {
    static std::unique_ptr<VaultWatcher> make(const std::filesystem::path& root, std::function<void()> onChange,
                                              VaultWatcher::Warning onWarning, std::size_t watchLimit) {
        return std::unique_ptr<VaultWatcher>(
            new VaultWatcher(root, [onChange = std::move(onChange)](VaultWatcher::Changes) { onChange(); },
                             std::move(onWarning), watchLimit));
    }
};

}  // namespace welmora

namespace {

using welmora::VaultWatcher;
using welmora::testing::TempDir;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Generous: a wait that ends early is the normal case; only a broken watcher waits this long.
constexpr auto kPatience = 30s;

// Counts callbacks and lets a test wait for the n-th one.
class Calls {
public:
    // Records the time of each call and wakes every waiter; the lock keeps the list consistent
    // with readers on the test thread.
    void operator()() {
        std::lock_guard lock(mutex_);
        times_.push_back(Clock::now());
        changed_.notify_all();
    }
    // Returns true once n calls have been recorded and false if kPatience passes first. The
    // predicate also counts calls that came before the wait began and guards against spurious
    // wakeups.
    bool waitFor(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return times_.size() >= n; });
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return times_.size();
    }
    // Needs at least one recorded call, since it reads the last entry.
    Clock::time_point last() {
        std::lock_guard lock(mutex_);
        return times_.back();
    }
    // The callback holds this, so the Calls object must outlive every watcher given it; each test
    // declares it before the watcher, so it is destroyed after.
    std::function<void()> callback() {
        return [this] { (*this)(); };
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Clock::time_point> times_;
};

// Collects the warnings the watcher gives its owner.
class Warnings {
public:
    // Like Calls::callback this holds this, so the Warnings must outlive the watcher.
    VaultWatcher::Warning callback() {
        return [this](const std::string& message) {
            std::lock_guard lock(mutex_);
            said_.push_back(message);
        };
    }
    std::vector<std::string> said() {
        std::lock_guard lock(mutex_);
        return said_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> said_;
};

// One fresh vault per case. The folder exists before the watcher starts, so only the file written
// afterwards can cause the callback. Hidden folders and files other than notes count here, though
// the vault's walk leaves them out.
TEST(VaultWatcher, ReportsChangesAnywhereBelowTheRootIncludingHiddenFoldersAndOtherFiles) {
    struct Case {
        const char* existing;  // a folder present before the watcher starts
        const char* changed;   // the file written afterwards
    };
    const Case cases[] = {
        {"", "Note.md"},
        {"deep/er/est", "deep/er/est/Note.md"},
        {".trash", ".trash/Old.md"},
        {".welmora-cache/enhance", ".welmora-cache/enhance/plan.json"},
        {"assets", "assets/picture.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.changed);
        TempDir dir;
        // With the empty existing path this names the root itself, which already exists, so
        // nothing is made.
        fs::create_directories(dir / c.existing);
        Calls calls;
        VaultWatcher watcher(dir.path(), calls.callback(), {});
        dir.write(c.changed, "text");
        EXPECT_TRUE(calls.waitFor(1));
    }
}

TEST(VaultWatcher, EarlierChangesAreNeverReportedAndOneRenameGivesOneCallback) {
    TempDir dir;
    TempDir outside;
    // These changes all happen before the watcher exists: one file is written and removed, and
    // another is kept.
    dir.write("Before.md", "written before the watcher");
    fs::remove(dir / "Before.md");
    dir.write("Kept.md", "x");
    auto ready = outside.write("Ready.md", "moved in");
    Calls calls;
    {
        VaultWatcher watcher(dir.path(), calls.callback(), {});
        // A rename from outside gives the vault one new entry, and it must yield exactly one
        // callback.
        fs::rename(ready, dir / "Ready.md");
        ASSERT_TRUE(calls.waitFor(1));
    }
    // The count is read after the watcher is gone, so no later callback can still add to it.
    EXPECT_EQ(calls.count(), 1u);
}

TEST(VaultWatcher, ABurstOfChangesCostsOneCallbackAfterTheLastOfThem) {
    TempDir dir;
    Calls calls;
    VaultWatcher watcher(dir.path(), calls.callback(), {});
    // Sixty writes cycle over seven names, n0.md to n6.md, with no pause between them.
    const int writes = 60;
    Clock::time_point lastWrite;
    for (int i = 0; i < writes; ++i) {
        dir.write("n" + std::to_string(i % 7) + ".md", "version " + std::to_string(i));
        // The time is taken after each write, so the last event happened no later than this.
        lastWrite = Clock::now();
    }
    ASSERT_TRUE(calls.waitFor(1));
    // Stopping fixes the count before the checks below.
    watcher.stop();
    // The owner is told only once the folder has been quiet for the debounce delay.
    EXPECT_GE(calls.last() - lastWrite, VaultWatcher::debounceDelay - 5ms);
    // Up to three calls pass, far below the sixty that a call per write would give.
    EXPECT_LE(calls.count(), 3u) << "a burst must not cost one reload per event";
}

TEST(VaultWatcher, WatchesFoldersThatAppearLater) {
    struct Case {
        const char* name;
        std::function<void(const TempDir& vault, const TempDir& outside)> makeFolder;
        const char* laterFile;
    };
    // Each case makes a folder under a path that did not exist when the watcher started. The first
    // wait sees that change. The second shows that the new folder, and any below it, is now
    // watched too, since the later file goes inside it.
    const Case cases[] = {
        {"created", [](const TempDir& v, const TempDir&) { fs::create_directory(v / "new"); }, "new/a.md"},
        {"created with subfolders at once",
         [](const TempDir& v, const TempDir&) { fs::create_directories(v / "p/q/r"); }, "p/q/r/a.md"},
        {"moved in from outside",
         [](const TempDir& v, const TempDir& o) {
             // The tree is built outside first, so it arrives in the vault with a subfolder
             // already in it.
             o.write("tree/inner/seed.md", "x");
             fs::rename(o / "tree", v / "tree");
         },
         "tree/inner/a.md"},
        {"renamed inside the vault",
         [](const TempDir& v, const TempDir&) { fs::rename(v / "old/sub", v / "renamed"); }, "renamed/deeper/a.md"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir vault;
        TempDir outside;
        // This folder is present before the watcher starts, so the rename case moves a folder that
        // was watched under its old path, with deeper below it.
        fs::create_directories(vault / "old/sub/deeper");
        Calls calls;
        VaultWatcher watcher(vault.path(), calls.callback(), {});
        c.makeFolder(vault, outside);
        ASSERT_TRUE(calls.waitFor(1));
        vault.write(c.laterFile, "later");
        EXPECT_TRUE(calls.waitFor(2));
    }
}

TEST(VaultWatcher, StopCancelsThePendingCallbackAndNothingRunsAfterTheWatcherIsGone) {
    TempDir dir;
    Calls first;
    auto watcher = std::make_unique<VaultWatcher>(dir.path(), first.callback(), VaultWatcher::Warning());
    dir.write("a.md", "x");
    // Stopped right after the write, within the debounce delay, so the callback for that write was
    // still pending and must not run.
    watcher->stop();
    std::size_t atStop = first.count();
    watcher->stop();  // harmless twice
    watcher.reset();

    // A second watcher's callback comes after the first one's would have been due.
    Calls second;
    // A second watcher on the same folder calls back only a debounce delay after its own write.
    // That is later than the first watcher's callback would have been due, so the first count can
    // be checked then.
    VaultWatcher other(dir.path(), second.callback(), {});
    dir.write("b.md", "y");
    ASSERT_TRUE(second.waitFor(1));
    EXPECT_EQ(first.count(), atStop);
}

TEST(VaultWatcher, DestroyingWaitsForARunningCallback) {
    TempDir dir;
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false, release = false;
    std::atomic<bool> finished{false};
    // The callback signals that it has entered, then blocks until release is set, so destruction
    // happens while it runs.
    auto watcher = std::make_unique<VaultWatcher>(dir.path(), [&] {
        std::unique_lock lock(mutex);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        finished = true;
    }, VaultWatcher::Warning());
    dir.write("a.md", "x");
    {
        std::unique_lock lock(mutex);
        // Waits until the callback is running before starting the release and the reset.
        ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return entered; }));
    }
    // The release comes from another thread because the test thread is about to block in reset.
    // Whether it runs before or during reset, reset must not return before the callback finishes.
    std::thread releaser([&] {
        std::lock_guard lock(mutex);
        release = true;
        cv.notify_all();
    });
    watcher.reset();
    // finished is set only by the callback, so its being true shows that reset waited for it.
    EXPECT_TRUE(finished.load());
    releaser.join();
}

TEST(VaultWatcher, MayBeStoppedOrDestroyedFromItsOwnCallback) {
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroy" : "stop");
        TempDir dir;
        Calls calls;
        std::unique_ptr<VaultWatcher> watcher;
        // The callback reaches the watcher through the unique_ptr captured by reference, resetting
        // or stopping it before recording the call.
        watcher = std::make_unique<VaultWatcher>(dir.path(), [&] {
            if (destroy)
                watcher.reset();
            else
                watcher->stop();
            calls();
        }, VaultWatcher::Warning());
        dir.write("a.md", "x");
        ASSERT_TRUE(calls.waitFor(1));
        // Written after the watcher stopped or went away, so it must not bring a second call.
        dir.write("b.md", "y");
        // In the destroy case the pointer is already empty and this does nothing.
        watcher.reset();
        EXPECT_EQ(calls.count(), 1u);
    }
}

TEST(VaultWatcher, RunningOutOfWatchesIsReportedOnceAndTheRestStillWorks) {
    TempDir dir;
    // Four folders plus the root, against a limit of two watches, so some folders cannot be
    // watched.
    for (const char* folder : {"a", "b", "c", "d"}) fs::create_directories(dir / folder);
    Calls calls;
    Warnings warnings;
    ::testing::internal::CaptureStderr();
    // Stderr is captured from before construction, so any warning printed there would show.
    auto watcher = welmora::VaultWatcherTestAccess::make(dir.path(), calls.callback(), warnings.callback(), 2);
    fs::create_directory(dir / "e");  // cannot be watched either
    ASSERT_TRUE(calls.waitFor(1));
    // The root must stay watched: a write there must call back a second time.
    dir.write("root.md", "the root is still watched");
    ASSERT_TRUE(calls.waitFor(2));
    watcher.reset();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "warnings go to the owner only";
    // Exactly one warning is expected, though folders fail both at start and later with e.
    EXPECT_EQ(warnings.said(),
              std::vector<std::string>{"cannot watch every folder of " + dir.path().string() +
                                       ": the system's limit of file watches is reached; changes in some folders "
                                       "will go unnoticed (raise fs.inotify.max_user_watches)"});
}

TEST(VaultWatcher, AFailingChangeCallbackIsReportedToTheOwnerAndWatchingGoesOn) {
    struct Case {
        const char* name;
        std::function<void()> fail;
        std::string warning;  // after "handling a change in <root> failed"
    };
    // A std::exception adds ": " and its what() text to the warning; anything else thrown adds
    // nothing.
    const Case cases[] = {
        {"error", [] { throw std::runtime_error("index is busy"); }, ": index is busy"},
        {"anything else", [] { throw 42; }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Calls calls;
        Warnings warnings;
        ::testing::internal::CaptureStderr();
        {
            VaultWatcher watcher(dir.path(), [&] {
                calls();
                // Only the first call throws, and the second call shows that watching went on
                // after the failure.
                if (calls.count() == 1) c.fail();
            }, warnings.callback());
            dir.write("a.md", "x");
            ASSERT_TRUE(calls.waitFor(1));
            dir.write("b.md", "y");
            EXPECT_TRUE(calls.waitFor(2));
        }
        // The captured stderr stays empty, so the failure reaches the owner only.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(warnings.said(),
                  std::vector<std::string>{"handling a change in " + dir.path().string() + " failed" + c.warning});
    }
}

TEST(VaultWatcher, AMissingRootGivesAnInertWatcher) {
    TempDir dir;
    Calls calls;
    // The root does not exist; constructing and stopping the watcher must neither throw nor call
    // back.
    VaultWatcher watcher(dir / "missing", calls.callback(), {});
    watcher.stop();
    EXPECT_EQ(calls.count(), 0u);
}

}  // namespace

namespace {

// Collects what the callbacks report, merged, and lets a test wait for the first report.
// Whether an inotify instance of this process watches `folder`: /proc lists each watch of an
// instance (in the descriptor's fdinfo) with the inode it watches.
bool watched(const fs::path& folder) {
    // The folder's inode is the key, since fdinfo names watched objects by inode rather than by
    // path. A folder that cannot be stat'ed counts as not watched.
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0) return false;
    std::error_code error;
    // The error_code overload gives an empty loop, instead of throwing, if /proc cannot be read.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
        std::error_code unreadable;
        // Each entry is a link in /proc/self/fd, and only links to an inotify instance are looked
        // at. An unreadable link compares as empty and is skipped.
        if (fs::read_symlink(entry.path(), unreadable) != "anon_inode:inotify") continue;
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        for (std::string line; std::getline(info, line);) {
            // Watch lines begin "inotify wd:" and hold " ino:" followed by the inode in
            // hexadecimal; at + 5 skips past " ino:".
            const std::size_t at = line.find(" ino:");
            if (!line.starts_with("inotify wd:") || at == std::string::npos) continue;
            if (std::stoull(line.substr(at + 5), nullptr, 16) == status.st_ino) return true;
        }
    }
    return false;
}

// Merges every report: a count of callbacks, whether any said everything changed, and all their
// paths in arrival order, repeats across reports included.
class Reports {
public:
    std::function<void(VaultWatcher::Changes)> callback() {
        return [this](VaultWatcher::Changes changes) {
            std::lock_guard lock(mutex_);
            ++count_;
            everything_ = everything_ || changes.everything;
            paths_.insert(paths_.end(), changes.paths.begin(), changes.paths.end());
            changed_.notify_all();
        };
    }
    // Returns true once at least one report has arrived, and false after kPatience.
    bool waitForOne() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return count_ > 0; });
    }
    // Returns a sorted copy, so tests can compare without relying on event order.
    std::vector<std::string> sortedPaths() {
        std::lock_guard lock(mutex_);
        auto paths = paths_;
        std::sort(paths.begin(), paths.end());
        return paths;
    }
    bool everything() {
        std::lock_guard lock(mutex_);
        return everything_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
    bool everything_ = false;
    std::vector<std::string> paths_;
};

TEST(VaultWatcher, ReportsTheRelativePathsOfABurstEachOnce) {
    TempDir dir;
    TempDir outside;
    fs::create_directories(dir / "a/b");
    dir.write("Old.md", "old");
    dir.write("a/Gone.md", "gone");
    auto incoming = outside.write("In.md", "moved in");
    Reports reports;
    VaultWatcher watcher(dir.path(), reports.callback(), {});
    // The same file is written twice and must still appear once.
    dir.write("a/b/New.md", "one");
    dir.write("a/b/New.md", "two");
    // A rename inside the vault reports both the old name and the new one.
    fs::rename(dir / "Old.md", dir / "Renamed.md");
    fs::remove(dir / "a/Gone.md");
    // Moved in from outside, so only the new path lies inside the vault.
    fs::rename(incoming, dir / "a/In.md");
    ASSERT_TRUE(reports.waitForOne());
    watcher.stop();
    // Only files changed here, so no report may say that everything changed.
    EXPECT_FALSE(reports.everything());
    EXPECT_EQ(reports.sortedPaths(),
              (std::vector<std::string>{"Old.md", "Renamed.md", "a/Gone.md", "a/In.md", "a/b/New.md"}));
}

TEST(VaultWatcher, AFolderThatCameWhileNoDescriptorWasLeftIsReadAgainAndWatched) {
    // A folder moved in while the process has no descriptor left cannot be listed: the folders
    // below it are not watched then. A moment later it is read again, so a note written deep in
    // it afterwards is reported, where it went unnoticed for good.
    TempDir dir;
    TempDir outside;
    fs::create_directories(outside / "new/deep");
    Reports reports;
    VaultWatcher watcher(dir.path(), reports.callback(), {});
    {
        // While this lives the process has no free descriptor, and the rename happens inside that
        // window.
        welmora::testing::NoDescriptorsLeft shortage;
        fs::rename(outside / "new", dir / "new");
        // The watcher reports the folder once it has tried to list it: while no descriptor was
        // left.
        ASSERT_TRUE(reports.waitForOne());
    }
    // Read again once descriptors are back: the folder below it is watched.
    const auto until = Clock::now() + kPatience;
    while (!watched(dir / "new/deep") && Clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(watched(dir / "new/deep"));
    dir.write("new/deep/Later.md", "x");
    const auto reported = [&] {
        const std::vector<std::string> paths = reports.sortedPaths();
        return std::ranges::find(paths, "new/deep/Later.md") != paths.end();
    };
    // Polls for up to 10s for the later note to be reported.
    for (const auto until = Clock::now() + 10s; !reported() && Clock::now() < until;) std::this_thread::sleep_for(50ms);
    watcher.stop();
    EXPECT_TRUE(reported()) << ::testing::PrintToString(reports.sortedPaths());
}

// A folder that comes, goes or moves is reported by its path (standing for everything below
// it), not as a change of everything; the root's own removal is.
TEST(VaultWatcher, AFolderThatComesGoesOrMovesIsReportedByItsPath) {
    struct Case {
        std::function<void(TempDir&)> change;
        std::vector<std::string> reported;  // among the paths
    };
    // Each case starts from folder, holding a note and a deeper folder with another note, watched
    // from the start. The reports must contain both paths of a move, the removed folder or the new
    // one, and may hold other paths too.
    const Case cases[] = {
        {[](TempDir& dir) { fs::rename(dir / "folder", dir / "moved"); }, {"folder", "moved"}},
        {[](TempDir& dir) { fs::rename(dir / "folder/deep", dir / "deep"); }, {"deep", "folder/deep"}},
        {[](TempDir& dir) { fs::remove_all(dir / "folder"); }, {"folder"}},
        {[](TempDir& dir) { fs::create_directory(dir / "fresh"); }, {"fresh"}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        dir.write("folder/Inside.md", "x");
        dir.write("folder/deep/Below.md", "x");
        Reports reports;
        VaultWatcher watcher(dir.path(), reports.callback(), {});
        c.change(dir);
        ASSERT_TRUE(reports.waitForOne());
        watcher.stop();
        EXPECT_FALSE(reports.everything());
        const std::vector<std::string> paths = reports.sortedPaths();
        for (const std::string& path : c.reported) EXPECT_TRUE(std::ranges::find(paths, path) != paths.end()) << path;
    }
    // Here the root itself is removed, and only this must be reported as a change of everything.
    TempDir dir;
    dir.write("vault/Note.md", "x");
    Reports reports;
    VaultWatcher watcher(dir / "vault", reports.callback(), {});
    fs::remove_all(dir / "vault");
    ASSERT_TRUE(reports.waitForOne());
    watcher.stop();
    EXPECT_TRUE(reports.everything());
}

// A root given as a link is followed; a link below it to a folder is not: changes there are not
// the vault's. The note written last comes after the outside change in the queue of events, so
// a watched outside folder would show in the same report or an earlier one.
TEST(VaultWatcher, FollowsALinkedRootButNoLinkBelowIt) {
    TempDir dir;
    dir.write("vault/deep/sub/Note.md", "x");
    dir.write("outside/There.md", "x");
    // link points at the vault, and vault/deep/linked points out of it to outside.
    fs::create_directory_symlink(dir / "vault", dir / "link");
    fs::create_directory_symlink(dir / "outside", dir / "vault/deep/linked");
    Reports reports;
    VaultWatcher watcher(dir / "link", reports.callback(), {});
    // The outside file changes first, so any event for it would come no later than the note's.
    dir.write("outside/There.md", "changed");
    dir.write("vault/deep/sub/Note.md", "changed");
    ASSERT_TRUE(reports.waitForOne());
    watcher.stop();
    EXPECT_FALSE(reports.everything());
    // Only the note inside the vault is reported, by its path relative to the linked root.
    EXPECT_EQ(reports.sortedPaths(), std::vector<std::string>{"deep/sub/Note.md"});
}

}  // namespace
