#include "kit/support/files.hpp"

#include "kit/support/error.hpp"
#include "kit/support/text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <tuple>
#include <utility>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace welmora::files {

namespace fs = std::filesystem;

namespace {

std::string describe(const std::string& what, const fs::path& path, int err) {
    return what + " " + path.string() + ": " + std::strerror(err);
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

// Where the existing entry `path` leads, and whether that place exists: its real location, or
// for a link whose target is not there yet, where the target would be. Nothing when it cannot
// be told (a loop of links, a folder that cannot be searched).
std::optional<std::pair<fs::path, bool>> resolveEntry(const fs::path& path) {
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    if (!ec) return std::pair{std::move(real), true};
    fs::path target;
    try {
        target = writeTarget(path);
    } catch (const IOError&) {
        return std::nullopt;
    }
    if (target == path) return std::nullopt;  // no link: the entry itself cannot be resolved
    real = fs::weakly_canonical(target, ec);
    if (ec) return std::nullopt;
    return std::pair{std::move(real), false};
}

bool hasControlCharacter(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

// A new name for a temporary file beside `path`: "." + its name + ".tmp-" + six random characters.
std::string temporaryName(const fs::path& path) {
    static constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::string name = "." + path.filename().string() + ".tmp-";
    for (int i = 0; i < 6; ++i) name += letters[random() % letters.size()];
    return name;
}

// Writes every byte; false with errno set on failure.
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

// Flushes a folder's entries to disk, so a rename in it survives a crash. A file system that
// cannot sync a folder (EINVAL) has nothing more to flush.
bool syncFolder(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0 || errno == EINVAL;
    int err = errno;
    ::close(fd);
    errno = err;
    return ok;
}

}  // namespace

void writeAtomically(const fs::path& path, std::string_view content, const fs::path& within) {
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

    // A file that exists keeps its permission bits; a new one is created with 0666 and the
    // kernel takes away what the process's file mode mask forbids.
    struct stat existing{};
    const bool replacing = ::stat(target.c_str(), &existing) == 0;
    const mode_t wanted = replacing ? existing.st_mode & 07777 : 0666;

    std::string temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temporary = (dir / temporaryName(target)).string();
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, wanted);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) throw IOError(describe("cannot write", path, errno));

    auto fail = [&](int err) {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        throw IOError(describe("cannot write", path, err));
    };
    if (replacing) {
        struct stat created{};
        if (::fstat(fd, &created) != 0) fail(errno);
        if ((created.st_mode & 07777) != wanted && ::fchmod(fd, wanted) != 0) fail(errno);
    }
    if (!writeAll(fd, content) || ::fsync(fd) != 0) fail(errno);
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0) fail(errno);
    if (::rename(temporary.c_str(), target.c_str()) != 0) fail(errno);
    if (!syncFolder(dir)) throw IOError(describe("cannot write", path, errno));
}

std::string readOpenFile(int fd, const fs::path& name) {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) throw IOError("cannot read " + name.string() + ": not a file");
    std::string out;
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (true) {
        if (got == out.size()) out.resize(out.size() + 4096);
        ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw IOError(describe("cannot read", name, errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

std::string readFile(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw IOError(describe("cannot read", path, errno));
    try {
        std::string out = readOpenFile(fd, path);
        ::close(fd);
        return out;
    } catch (...) {
        ::close(fd);
        throw;
    }
}

int openBeneath(int folder, const std::string& relative) {
    // As for confine: a NUL would cut the name short, control characters name nothing we write.
    if (hasControlCharacter(relative)) {
        errno = EINVAL;
        return -1;
    }
    struct open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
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

std::optional<fs::path> confine(const fs::path& root, const fs::path& relative) {
    if (relative.has_root_path() || hasControlCharacter(relative.native())) return std::nullopt;
    std::error_code ec;
    const fs::path top = fs::canonical(root, ec);
    if (ec) return std::nullopt;
    fs::path current = top;
    bool exists = true;  // whether `current` is there; below a missing folder nothing is
    for (const fs::path& part : relative) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (current == top) return std::nullopt;
            current = current.parent_path();
            continue;
        }
        fs::path next = current / part;
        if (exists) {
            const fs::file_status status = fs::symlink_status(next, ec);
            if (status.type() == fs::file_type::not_found) {
                exists = false;
            } else {
                if (ec) return std::nullopt;
                auto resolved = resolveEntry(next);
                if (!resolved) return std::nullopt;
                std::tie(next, exists) = std::move(*resolved);
            }
        }
        if (!isWithin(next, top)) return std::nullopt;
        current = std::move(next);
    }
    return current;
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
