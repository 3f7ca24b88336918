#include "kit/support/files.hpp"

#include "kit/support/error.hpp"
#include "kit/support/file_descriptor.hpp"
#include "kit/support/text.hpp"

#include <cstdlib>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <iostream>
#include <random>
#include <tuple>
#include <utility>
#include <vector>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace welmora::files {

namespace fs = std::filesystem;

namespace {

std::string describe(const std::string& what, const fs::path& path, int err) {
    return what + " " + path.string() + ": " + std::strerror(err);
}

// The error of a failed operation on `path`; one for want of descriptors or memory says that it
// is of the moment (IOError::isTemporary).
IOError failure(const std::string& what, const fs::path& path, int err) {
    if (TemporaryFailure::is(err)) return TemporaryFailure(what + " " + path.string() + " now: " + std::strerror(err) + "; try again shortly");
    return IOError(describe(what, path, err));
}

// The file a write to `path` lands on: `path` itself, or where its chain of symbolic links leads
// (the target may not exist yet). Each link's text is taken relative to the link's own folder, as
// the system does.
fs::path writeTarget(const fs::path& path) {
    fs::path current = path;
    for (int hops = 0;; ++hops) {
        struct stat st{};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        if (hops == 40) throw IOError(describe("cannot write", path, ELOOP));
        std::error_code ec;
        fs::path next = fs::read_symlink(current, ec);
        if (ec) throw IOError("cannot write " + path.string() + ": " + ec.message());
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
}

bool hasControlCharacter(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

// A new name for a temporary file beside `path`: "." + its name + ".tmp-" + six random characters.
// A name too long for that (file names hold 255 bytes) is cut before its extension, where a
// character begins, so that the temporary file of any name that fits can be made: a note named
// as long as a file name may be is written like any other.
std::string temporaryName(const fs::path& path) {
    static constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static constexpr std::size_t kLongestName = 255;
    static constexpr std::size_t kMarks = 1 + 5 + 6;  // ".", ".tmp-", six characters
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::string base = path.filename().string();
    if (base.size() + kMarks > kLongestName) {
        std::string extension = path.filename().extension().string();
        if (extension.size() > 16) extension.clear();
        std::size_t cut = kLongestName - kMarks - extension.size();
        while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
        base = base.substr(0, cut) + extension;
    }
    std::string name = "." + base + ".tmp-";
    for (int i = 0; i < 6; ++i) name += letters[random() % letters.size()];
    return name;
}

}  // namespace

bool writeAll(int fd, std::string_view content) {
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

namespace {

// Flushes the entries of the folder open as `folder` to disk, so that a rename in it survives a
// crash. The file is in place already: a flush that fails does not undo the write, so it is said
// on standard error and not thrown, and the caller answers that the file was written. A file
// system that cannot sync a folder (EINVAL) has nothing more to flush.
void syncFolderAfterRename(int folder, const fs::path& path) {
    if (folder < 0) {
        std::cerr << "welmora: " << path.string() << " was written, but its folder could not be opened to flush it to disk; "
                  << "a crash now could lose the change\n";
        return;
    }
    if (::fsync(folder) == 0 || errno == EINVAL) return;
    std::cerr << "welmora: " << path.string() << " was written, but its folder could not be flushed to disk (" << std::strerror(errno)
              << "); a crash now could lose the change\n";
}

}  // namespace

void writeAtomically(const fs::path& path, std::string_view content, const fs::path& within, struct stat* written) {
    if (written != nullptr) *written = {};
    // A link is written through: the file it leads to is replaced and the link stays.
    const fs::path target = writeTarget(path);
    if (!within.empty()) {
        std::error_code ec;
        fs::path relative = fs::absolute(path, ec).lexically_relative(fs::absolute(within, ec));
        if (ec || relative.empty() || !confine(within, relative)) {
            throw IOError("cannot write " + path.string() + ": it leads outside " + within.string());
        }
    }
    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    // The folder is opened before anything is written, for the flush after the rename: once the
    // file is renamed into place the write is made, and nothing after it may need a descriptor
    // it could fail to get. Short of descriptors or memory here, nothing has been written yet.
    // A folder that cannot be opened for another reason (one the user may write but not list)
    // is written all the same, without that flush.
    const FileDescriptor folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder && TemporaryFailure::is(errno)) throw failure("cannot write", path, errno);

    // A file that exists keeps its permission bits; a new one is created with 0666 and the
    // kernel takes away what the process's file mode mask forbids.
    struct stat existing{};
    const bool replacing = ::stat(target.c_str(), &existing) == 0;
    const mode_t wanted = replacing ? existing.st_mode & 07777 : 0666;

    std::string temporary;
    FileDescriptor fd;
    for (int attempt = 0; !fd && attempt < 100; ++attempt) {
        temporary = (dir / temporaryName(target)).string();
        fd.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, wanted));
        if (!fd && errno != EEXIST) break;
        if (!fd) continue;
        // The lock tells a cleaner of leftovers that this write lives. One that took the file
        // between its creation and the lock has removed it: the write starts again on a new name.
        // A file system without these locks is written all the same.
        while (::flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {
        }
        struct stat opened{};
        struct stat named{};
        if (::fstat(fd.get(), &opened) != 0 || ::lstat(temporary.c_str(), &named) != 0 ||
            opened.st_ino != named.st_ino || opened.st_dev != named.st_dev) {
            fd.reset();
            errno = EEXIST;
        }
    }
    if (!fd) throw failure("cannot write", path, errno);
    // Holds the lock past the close below (which reports whether the data reached the file),
    // until the rename has put the file in place.
    FileDescriptor lockHolder(::dup(fd.get()));

    auto fail = [&](int err) {
        fd.reset();
        ::unlink(temporary.c_str());
        throw failure("cannot write", path, err);
    };
    if (replacing) {
        struct stat created{};
        if (::fstat(fd.get(), &created) != 0) fail(errno);
        if ((created.st_mode & 07777) != wanted && ::fchmod(fd.get(), wanted) != 0) fail(errno);
    }
    if (!writeAll(fd.get(), content) || ::fsync(fd.get()) != 0) fail(errno);
    // A failed close can mean the data did not reach the file: it fails the write.
    if (fd.close() != 0) fail(errno);
    if (::rename(temporary.c_str(), target.c_str()) != 0) fail(errno);
    // Written: from here on nothing fails the write. The facts come from the descriptor still
    // held, which no other program's change at the path can swap for another file's.
    if (written != nullptr && (!lockHolder || ::fstat(lockHolder.get(), written) != 0)) *written = {};
    syncFolderAfterRename(folder.get(), path);
}

void makePrivateFolder(const fs::path& folder) {
    // The missing folders, outermost first, each made for the user alone.
    std::vector<fs::path> missing;
    for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
        struct stat st{};
        if (::stat(at.c_str(), &st) == 0) break;
        if (errno != ENOENT) throw failure("cannot make", at, errno);
        missing.push_back(at);
        if (at == at.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) throw failure("cannot make", *it, errno);
    }
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) throw failure("cannot open", folder, errno);
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) throw failure("cannot open", folder, errno);
    // A folder others could read or enter (an earlier version made them so) is closed to them.
    if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 && ::fchmod(fd.get(), st.st_mode & 0700) != 0)
        throw failure("cannot make private", folder, errno);
}

void writePrivateFile(const fs::path& path, std::string_view content) {
    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    makePrivateFolder(dir);
    // Everything below happens in the folder as opened here: the temporary file is made in it
    // and renamed within it.
    FileDescriptor folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) throw failure("cannot write", path, errno);
    const std::string name = path.filename().string();
    std::string temporary;
    FileDescriptor fd;
    for (int attempt = 0; !fd && attempt < 100; ++attempt) {
        temporary = temporaryName(path);
        fd.reset(::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd && errno != EEXIST) break;
        if (!fd) continue;
        // As in writeAtomically: the lock tells a cleaner of leftovers that this write lives.
        while (::flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {
        }
        struct stat opened{};
        struct stat named{};
        if (::fstat(fd.get(), &opened) != 0 || ::fstatat(folder.get(), temporary.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            opened.st_ino != named.st_ino || opened.st_dev != named.st_dev) {
            fd.reset();
            errno = EEXIST;
        }
    }
    if (!fd) throw failure("cannot write", path, errno);
    FileDescriptor lockHolder(::dup(fd.get()));
    auto fail = [&](int err) {
        fd.reset();
        ::unlinkat(folder.get(), temporary.c_str(), 0);
        throw failure("cannot write", path, err);
    };
    // 0600 whatever the process's file mode mask took away.
    if (::fchmod(fd.get(), 0600) != 0) fail(errno);
    if (!writeAll(fd.get(), content) || ::fsync(fd.get()) != 0) fail(errno);
    if (fd.close() != 0) fail(errno);
    if (::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0) fail(errno);
    // Written: from here on nothing fails the write.
    syncFolderAfterRename(folder.get(), path);
}

bool isTemporaryName(std::string_view name) {
    constexpr std::string_view marker = ".tmp-";
    if (name.size() < 1 + 1 + marker.size() + 6 || name.front() != '.') return false;
    const std::string_view tail = name.substr(name.size() - 6);
    if (!std::all_of(tail.begin(), tail.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        }))
        return false;
    return name.substr(name.size() - 6 - marker.size(), marker.size()) == marker;
}

bool removeLeftoverTemporary(const fs::path& path) {
    if (!isTemporaryName(path.filename().native())) return false;
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return false;
    struct stat opened{};
    if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return false;
    // A write under way holds the lock until its file is renamed.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
    struct stat named{};
    if (::lstat(path.c_str(), &named) != 0 || named.st_ino != opened.st_ino || named.st_dev != opened.st_dev) return false;
    return ::unlink(path.c_str()) == 0;
}

std::string readOpenFile(int fd, const fs::path& name) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) throw IOError("cannot read " + name.string() + ": not a file");
    return readOpenFile(fd, name, st);
}

std::string readOpenFile(int fd, const fs::path& name, const struct stat& st) {
    if (!S_ISREG(st.st_mode)) throw IOError("cannot read " + name.string() + ": not a file");
    // One byte of room past the size, so the read that finds the end needs no larger buffer.
    std::string out;
    out.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t got = 0;
    while (true) {
        if (got == out.size()) out.resize(out.size() + 4096);
        ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw failure("cannot read", name, errno);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

int openRegularFile(const fs::path& path) {
    // O_NONBLOCK: opening a named pipe for reading would otherwise wait for a writer, and a
    // device could wait for its line. For a regular file the flag changes nothing.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return -1;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        fd.reset();
        errno = ENODEV;
        return -1;
    }
    return fd.release();  // the caller owns it
}

namespace {

// The open regular file at `path`, or IOError naming it.
int openForReading(const fs::path& path) {
    const int fd = openRegularFile(path);
    if (fd >= 0) return fd;
    if (errno == ENODEV) throw IOError("cannot read " + path.string() + ": not a file");
    throw failure("cannot read", path, errno);
}

}  // namespace

fs::path userFolder(const char* variable, const char* fallback) {
    const char* set = std::getenv(variable);
    fs::path base;
    if (set && *set && fs::path(set).is_absolute()) {
        base = set;
    } else {
        const char* home = std::getenv("HOME");
        base = fs::path(home && *home ? home : "/") / fallback;
    }
    return base / "welmora";
}

fs::path userCacheFolder() { return userFolder("XDG_CACHE_HOME", ".cache"); }

std::string readFile(const fs::path& path) {
    const FileDescriptor fd(openForReading(path));
    return readOpenFile(fd.get(), path);
}

std::string readFilePrefix(const fs::path& path, std::size_t limit) {
    const FileDescriptor fd(openForReading(path));
    std::string out(limit, '\0');
    std::size_t got = 0;
    while (got < limit) {
        const ssize_t n = ::read(fd.get(), out.data() + got, limit - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw failure("cannot read", path, errno);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

int openBeneath(int folder, const std::string& relative, ControlCharacters control) {
    // As for confine: a NUL would cut the name short, control characters name nothing we write
    // but a site's pages.
    const bool refused = control == ControlCharacters::refused ? hasControlCharacter(relative)
                                                                : relative.find('\0') != std::string::npos;
    if (refused) {
        errno = EINVAL;
        return -1;
    }
    struct open_how how{};
    // O_NONBLOCK: a named pipe or a device opens at once, for the caller to refuse.
    how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, folder, relative.c_str(), &how, sizeof how);
    return static_cast<int>(fd);
}

std::string readTextFile(const fs::path& path) {
    std::string s = readFile(path);
    if (!text::isValidUTF8(s)) throw IOError("cannot read " + path.string() + ": not UTF-8 text");
    return s;
}

std::optional<std::string> tryReadTextFile(const fs::path& path) {
    try {
        return readTextFile(path);
    } catch (const IOError&) {
        return std::nullopt;
    }
}

std::optional<std::string> readTextFileIfReadable(const fs::path& path) {
    try {
        return readTextFile(path);
    } catch (const IOError& error) {
        if (error.isTemporary()) throw;
        return std::nullopt;
    }
}

NotAFolderError::NotAFolderError(std::string relative)
    : IOError(relative + " is not a folder"), relative_(std::move(relative)) {}

namespace {

constexpr int kMostLinks = 40;  // as the kernel allows in one resolution

// A step of the walk failed with `err`: a shortage of descriptors or memory is no answer about
// the path (it is thrown); anything else is.
void refuseShortage(int err, const fs::path& path) {
    if (TemporaryFailure::is(err)) throw failure("cannot look up", path, err);
}

std::optional<std::string> linkText(int folder, const std::string& name) {
    std::string text(256, '\0');
    while (true) {
        const ssize_t n = ::readlinkat(folder, name.c_str(), text.data(), text.size());
        if (n < 0) {
            refuseShortage(errno, name);
            return std::nullopt;
        }
        if (static_cast<std::size_t>(n) < text.size()) {
            text.resize(static_cast<std::size_t>(n));
            return text;
        }
        text.resize(text.size() * 2);
    }
}

// The walk of confine and makeFolders. Where it stands is a list of names below the root's real
// location: the first `existing` of them are there (every one but perhaps the last a folder),
// and `folder` is open on the deepest folder among them, `folderDepth` names down. Each step
// looks at one entry through that descriptor, so no step walks the path from the root again.
class Walk {
public:
    // Nothing when the root cannot be resolved or opened.
    static std::optional<Walk> below(const fs::path& root) {
        std::error_code ec;
        fs::path top = fs::canonical(root, ec);
        if (ec) {
            refuseShortage(ec.value(), root);
            return std::nullopt;
        }
        FileDescriptor folder(::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!folder) {
            refuseShortage(errno, root);
            return std::nullopt;
        }
        return Walk(std::move(top), std::move(folder));
    }

    // Walks `relative` from the root; false as soon as a step leads outside it. With `make`,
    // every missing folder on the way is made, and the whole path must end up a folder.
    bool walk(const fs::path& relative, bool make) {
        for (const fs::path& part : relative) pending_.push_back(part.native());
        int attempts = 0;  // makes of the entry being looked at
        while (!pending_.empty()) {
            std::string part = std::move(pending_.front());
            pending_.pop_front();
            if (part.empty() || part == ".") continue;
            if (part == "..") {
                if (!up()) return false;
                continue;
            }
            if (existing_ != names_.size() || folderDepth_ != names_.size()) {
                // Below something missing, or below a file: nothing there to look at.
                if (make) throw NotAFolderError(joined(existing_));
                names_.push_back(std::move(part));
                continue;
            }
            struct stat st{};
            if (::fstatat(folder_.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                refuseShortage(errno, path(part));
                if (errno != ENOENT) return false;
                if (make) {
                    // Made here, or by someone else meanwhile: either way it is looked at again.
                    if (::mkdirat(folder_.get(), part.c_str(), 0777) == 0) {
                        made_.push_back(path(part));
                    } else if (errno != EEXIST) {
                        throw failure("cannot create folder", path(part), errno);
                    }
                    if (++attempts > kMostLinks) throw IOError(describe("cannot create folder", path(part), EAGAIN));
                    pending_.push_front(std::move(part));
                    continue;
                }
                names_.push_back(std::move(part));
                continue;
            }
            attempts = 0;
            if (S_ISLNK(st.st_mode)) {
                if (!follow(part)) return false;
                continue;
            }
            names_.push_back(std::move(part));
            existing_ = names_.size();
            if (S_ISDIR(st.st_mode)) {
                FileDescriptor next(::openat(folder_.get(), names_.back().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!next) {
                    refuseShortage(errno, where());
                    return false;
                }
                folder_ = std::move(next);
                folderDepth_ = names_.size();
            }
        }
        if (make && folderDepth_ != names_.size()) throw NotAFolderError(joined(names_.size()));
        return true;
    }

    // The folders the walk made, outermost first.
    const std::vector<fs::path>& made() const { return made_; }

    // Where the walk stands: absolute, below the root's real location.
    fs::path where() const {
        fs::path out = top_;
        for (const std::string& name : names_) out /= name;
        return out;
    }

private:
    Walk(fs::path top, FileDescriptor folder) : top_(std::move(top)), folder_(std::move(folder)) {}

    fs::path path(const std::string& name) const { return where() / name; }

    // The first `count` names, joined with "/".
    std::string joined(std::size_t count) const {
        std::string out;
        for (std::size_t i = 0; i < count && i < names_.size(); ++i) {
            if (!out.empty()) out += '/';
            out += names_[i];
        }
        return out;
    }

    // One folder up; false above the root. Every name is a real entry (links were replaced by
    // where they lead), so ".." of a folder is the folder above it in the list.
    bool up() {
        if (names_.empty()) return false;
        names_.pop_back();
        existing_ = std::min(existing_, names_.size());
        if (folderDepth_ > names_.size()) {
            FileDescriptor parent(::openat(folder_.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!parent) {
                refuseShortage(errno, where());
                return false;
            }
            folder_ = std::move(parent);
            folderDepth_ = names_.size();
        }
        return true;
    }

    // Continues through the link `name` in the current folder: a relative text from that folder,
    // an absolute one from the root when it leads below it; false otherwise.
    bool follow(const std::string& name) {
        if (++links_ > kMostLinks) return false;
        std::optional<std::string> text = linkText(folder_.get(), name);
        if (!text || text->empty()) return false;
        std::deque<std::string> parts;
        if (text->front() == '/') {
            // Resolved whole, links on the way included, then walked again from the root.
            std::error_code ec;
            fs::path real = fs::weakly_canonical(fs::path(*text), ec);
            if (ec) refuseShortage(ec.value(), *text);
            if (ec || !isWithin(real, top_)) return false;
            for (const fs::path& part : real.lexically_relative(top_)) parts.push_back(part.native());
            FileDescriptor root(::open(top_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!root) {
                refuseShortage(errno, top_);
                return false;
            }
            folder_ = std::move(root);
            names_.clear();
            existing_ = folderDepth_ = 0;
        } else {
            for (const fs::path& part : fs::path(*text)) parts.push_back(part.native());
        }
        pending_.insert(pending_.begin(), parts.begin(), parts.end());
        return true;
    }

    fs::path top_;
    FileDescriptor folder_;
    std::vector<std::string> names_;
    std::size_t existing_ = 0;
    std::size_t folderDepth_ = 0;
    std::deque<std::string> pending_;
    std::vector<fs::path> made_;
    int links_ = 0;
};

}  // namespace

std::optional<fs::path> confine(const fs::path& root, const fs::path& relative) {
    if (relative.has_root_path() || hasControlCharacter(relative.native())) return std::nullopt;
    std::optional<Walk> walk = Walk::below(root);
    if (!walk || !walk->walk(relative, false)) return std::nullopt;
    return walk->where();
}

std::optional<fs::path> makeFolders(const fs::path& root, const fs::path& relative, std::vector<fs::path>* made) {
    if (relative.has_root_path() || hasControlCharacter(relative.native())) return std::nullopt;
    std::optional<Walk> walk = Walk::below(root);
    if (!walk) return std::nullopt;
    // A walk that fails half-way (a name too long, a link leading out) takes back the folders
    // it made on the way.
    bool walked = false;
    try {
        walked = walk->walk(relative, true);
    } catch (...) {
        removeMadeFolders(walk->made());
        throw;
    }
    if (!walked) {
        removeMadeFolders(walk->made());
        return std::nullopt;
    }
    if (made) *made = walk->made();
    return walk->where();
}

void removeMadeFolders(const std::vector<fs::path>& made) {
    for (auto folder = made.rbegin(); folder != made.rend(); ++folder) ::rmdir(folder->c_str());
}

bool isWithin(const fs::path& path, const fs::path& root) {
    fs::path p = path.lexically_normal();
    fs::path r = root.lexically_normal();
    auto pi = p.begin();
    for (auto ri = r.begin(); ri != r.end(); ++ri) {
        if (ri->empty() && std::next(ri) == r.end()) break;  // trailing separator
        if (pi == p.end() || *pi != *ri) return false;
        ++pi;
    }
    return true;
}

}  // namespace welmora::files
