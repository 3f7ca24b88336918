#include "kit/vault/vault_watcher.hpp"

#include "kit/support/error.hpp"
#include "kit/support/file_descriptor.hpp"
#include "kit/support/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace welmora {

namespace fs = std::filesystem;

namespace {

// Changes to names and contents; never reads (the owner reads every note after each report,
// which must not report again).
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                     IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

bool isLimitError(int error) { return error == ENOSPC || error == ENOMEM || error == EMFILE || error == ENFILE; }

// How long after a folder could not be read for want of descriptors it is read again.
constexpr std::chrono::milliseconds kRetryUnread{500};

}  // namespace

struct VaultWatcher::State {
    fs::path root;
    std::function<void(Changes)> onChange;
    Warning onWarning;
    std::size_t watchLimit;  // largest number of folders watched; a stand-in for the system's limit
    FileDescriptor inotifyFd;
    FileDescriptor wakeFd;
    std::atomic<bool> stopping{false};
    // Watched folders by watch descriptor. Filled on the owner's thread before the watcher's
    // thread starts, then touched only by that thread.
    std::unordered_map<int, fs::path> folders;
    bool limitReported = false;
    // What the burst under way changed, reported when it ends.
    std::unordered_set<std::string> changedPaths;
    bool everything = false;
    // Folders whose listing could not be read for want of descriptors or memory: the folders
    // below them are not watched yet. They are read again a moment later, and reported as
    // changed then, so that nothing that came meanwhile goes unnoticed.
    std::vector<fs::path> unread;

    State(fs::path r, std::function<void(Changes)> callback, Warning warning, std::size_t limit)
        : root(std::move(r)), onChange(std::move(callback)), onWarning(std::move(warning)), watchLimit(limit) {}

    // A warning the owner's callback fails to take is dropped: it must not end the thread.
    void warn(const std::string& message) {
        if (!onWarning) return;
        try {
            onWarning(message);
        } catch (...) {
        }
    }

    void reportLimit() {
        if (limitReported) return;
        limitReported = true;
        warn("cannot watch every folder of " + root.string() +
             ": the system's limit of file watches is reached; changes in some folders will go unnoticed (raise "
             "fs.inotify.max_user_watches)");
    }

    // Adds one watch; false when the folder cannot be watched.
    bool addWatch(const fs::path& folder, bool isRoot) { return addWatch(folder.native(), isRoot); }
    bool addWatch(const std::string& folder, bool isRoot) {
        if (folders.size() >= watchLimit) {
            reportLimit();
            return false;
        }
        std::uint32_t mask = kWatchMask | IN_ONLYDIR;
        if (!isRoot) mask |= IN_DONT_FOLLOW;  // folders reached through links are not the vault's
        int wd = ::inotify_add_watch(inotifyFd.get(), folder.c_str(), mask);
        if (wd < 0) {
            if (isLimitError(errno)) reportLimit();
            return false;
        }
        folders[wd] = folder;
        return true;
    }

    // Watches a folder and every folder below it that is not yet watched. Each folder is read
    // through its own descriptor, its entries' types taken from the listing (looked up only
    // where the file system leaves them out), so that files cost no path and no lookup: only
    // folders are named and watched. Links are never followed below `top`.
    void watchTree(const fs::path& top, bool isRoot) {
        if (!addWatch(top, isRoot)) return;
        std::vector<fs::path> pending{top};
        bool first = true;
        while (!pending.empty()) {
            fs::path folder = std::move(pending.back());
            pending.pop_back();
            int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
            if (!(first && isRoot)) flags |= O_NOFOLLOW;
            first = false;
            int fd = ::open(folder.c_str(), flags);
            if (fd < 0) {
                if (TemporaryFailure::is(errno)) unread.push_back(folder);
                continue;
            }
            DIR* dir = ::fdopendir(fd);
            if (!dir) {
                if (TemporaryFailure::is(errno)) unread.push_back(folder);
                ::close(fd);
                continue;
            }
            std::string child = folder.native();
            if (!child.ends_with('/')) child += '/';
            const std::size_t base = child.size();
            while (const dirent* entry = ::readdir(dir)) {
                const char* name = entry->d_name;
                if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
                if (!isFolder(::dirfd(dir), *entry)) continue;
                child.resize(base);
                child += name;
                if (!addWatch(child, false)) {
                    if (limitReported) {
                        ::closedir(dir);
                        return;
                    }
                    continue;
                }
                pending.emplace_back(child);
            }
            ::closedir(dir);
        }
    }

    // Whether a listed entry is a folder itself (not a link to one).
    static bool isFolder(int dirFd, const dirent& entry) {
        if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
        struct stat status;
        if (::fstatat(dirFd, entry.d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
        return S_ISDIR(status.st_mode);
    }

    // Reads again the folders that could not be read, watching what is below them now; each
    // that is still there is reported as changed (the root as everything).
    void readUnread() {
        std::vector<fs::path> again = std::exchange(unread, {});
        for (const fs::path& folder : again) {
            std::error_code ec;
            if (!fs::is_directory(fs::symlink_status(folder, ec)) && folder != root) continue;
            watchTree(folder, folder == root);
            if (folder == root) {
                markEverything();
            } else if (!everything) {
                changedPaths.insert(folder.lexically_relative(root).generic_string());
                if (changedPaths.size() > maxPaths) markEverything();
            }
        }
    }

    // Forgets the watches of a folder that moved away and of everything below it.
    void unwatchTree(const fs::path& top) {
        std::vector<int> gone;
        for (const auto& [wd, folder] : folders)
            if (files::isWithin(folder, top)) gone.push_back(wd);
        for (int wd : gone) {
            ::inotify_rm_watch(inotifyFd.get(), wd);
            folders.erase(wd);
        }
    }

    // Notes a change of the entry `name` in the watched folder `wd`: a file, or a folder that
    // came, went or moved, whose path then stands for everything below it. A watched folder's
    // own move or removal is told by its parent's event, except the root's, which stands for
    // anything; so does a named event of a folder no longer known.
    void noteChange(const inotify_event& event) {
        if (everything) return;
        auto parent = folders.find(event.wd);
        if (event.len == 0) {
            if (parent == folders.end() || parent->second != root) return;
            markEverything();
            return;
        }
        if (parent == folders.end()) {
            markEverything();
            return;
        }
        const std::string name(event.name);
        std::string path = parent->second == root ? name : (parent->second.lexically_relative(root) / name).generic_string();
        changedPaths.insert(std::move(path));
        if (changedPaths.size() > maxPaths) markEverything();
    }

    void markEverything() {
        everything = true;
        changedPaths.clear();
    }

    Changes takeChanges() {
        Changes changes;
        changes.everything = std::exchange(everything, false);
        changes.paths.assign(changedPaths.begin(), changedPaths.end());
        changedPaths.clear();
        return changes;
    }

    // Reads every queued event; true when any of them is a change.
    bool drainEvents() {
        alignas(inotify_event) char buffer[16 * 1024];
        bool changed = false;
        while (true) {
            ssize_t n = ::read(inotifyFd.get(), buffer, sizeof buffer);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                return changed;
            }
            for (char* p = buffer; p < buffer + n;) {
                auto* event = reinterpret_cast<inotify_event*>(p);
                p += sizeof(inotify_event) + event->len;
                if (event->mask & IN_Q_OVERFLOW) {
                    // Events were lost, new folders among them perhaps: look again.
                    watchTree(root, true);
                    markEverything();
                    changed = true;
                    continue;
                }
                if (event->mask & IN_IGNORED) {
                    folders.erase(event->wd);
                    continue;
                }
                changed = true;
                noteChange(*event);
                if (!(event->mask & IN_ISDIR) || event->len == 0) continue;
                auto parent = folders.find(event->wd);
                if (parent == folders.end()) continue;
                fs::path child = parent->second / event->name;
                if (event->mask & IN_MOVED_FROM) unwatchTree(child);
                if (event->mask & (IN_CREATE | IN_MOVED_TO)) watchTree(child, false);
            }
        }
    }

    void run() {
        using Clock = std::chrono::steady_clock;
        std::optional<Clock::time_point> deadline;
        std::optional<Clock::time_point> retry;
        pollfd fds[2] = {{inotifyFd.get(), POLLIN, 0}, {wakeFd.get(), POLLIN, 0}};
        while (!stopping.load()) {
            if (!unread.empty() && !retry) retry = Clock::now() + kRetryUnread;
            if (retry && Clock::now() >= *retry) {
                retry.reset();
                readUnread();
                deadline = Clock::now() + debounceDelay;
            }
            int timeout = -1;
            for (const auto& when : {deadline, retry}) {
                if (!when) continue;
                auto left = std::chrono::ceil<std::chrono::milliseconds>(*when - Clock::now()).count();
                const int wait = left < 0 ? 0 : static_cast<int>(left);
                timeout = timeout < 0 ? wait : std::min(timeout, wait);
            }
            int ready = ::poll(fds, 2, timeout);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (stopping.load()) return;
            if (fds[0].revents & POLLIN) {
                if (drainEvents()) deadline = Clock::now() + debounceDelay;
            } else if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                return;
            }
            if (deadline && Clock::now() >= *deadline) {
                deadline.reset();
                if (stopping.load()) return;
                try {
                    onChange(takeChanges());
                } catch (const std::exception& e) {
                    warn("handling a change in " + root.string() + " failed: " + e.what());
                } catch (...) {
                    warn("handling a change in " + root.string() + " failed");
                }
            }
        }
    }
};

VaultWatcher::VaultWatcher(const fs::path& root, std::function<void(Changes)> onChange, Warning onWarning)
    : VaultWatcher(root, std::move(onChange), std::move(onWarning), static_cast<std::size_t>(-1)) {}

VaultWatcher::VaultWatcher(const fs::path& root, std::function<void()> onChange, Warning onWarning)
    : VaultWatcher(
          root, [onChange = std::move(onChange)](Changes) { onChange(); }, std::move(onWarning),
          static_cast<std::size_t>(-1)) {}

VaultWatcher::VaultWatcher(const fs::path& root, std::function<void(Changes)> onChange, Warning onWarning,
                           std::size_t watchLimit)
    : root_(root), state_(std::make_shared<State>(root, std::move(onChange), std::move(onWarning), watchLimit)) {
    state_->inotifyFd.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!state_->inotifyFd) {
        if (isLimitError(errno)) state_->reportLimit();
        return;
    }
    state_->wakeFd.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!state_->wakeFd) return;
    // The watches exist before the constructor returns, so every later change is seen.
    state_->watchTree(root, true);
    if (state_->folders.empty()) return;
    thread_ = std::thread([state = state_] { state->run(); });
}

VaultWatcher::~VaultWatcher() { stop(); }

void VaultWatcher::stop() {
    if (!state_) return;
    state_->stopping.store(true);
    if (state_->wakeFd) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(state_->wakeFd.get(), &one, sizeof one);
    }
    if (thread_.joinable()) {
        // From inside the callback the thread cannot join itself; it holds its own share of the
        // state and ends as soon as the callback returns.
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
}

}  // namespace welmora
