#include "server/pending_move.hpp"

#include "kit/support/file_descriptor.hpp"
#include "kit/support/files.hpp"
#include "kit/support/random.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace welmora {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFolder = ".welmora-moves";
constexpr std::string_view kSuffix = ".json";
constexpr std::string_view kUnfinished = ".tmp";

std::string textOf(const PendingMove::Plan& plan) {
    return nlohmann::json{{"from", plan.from},
                          {"to", plan.to},
                          {"forms", plan.forms},
                          {"newTarget", plan.newTarget},
                          {"notes", plan.notes}}
        .dump();
}

// Writes the record of `plan` as `name` in the records' folder open as `folder`, durably: an
// unfinished file, locked from before it has the record's name, written, synced and renamed
// over the name. The locked descriptor, or -1 with errno set (nothing is left behind then).
int writeHeld(int folder, const std::string& name, const PendingMove::Plan& plan) {
    const std::string unfinished = "." + name + std::string(kUnfinished);
    FileDescriptor fd(::openat(folder, unfinished.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return -1;
    const std::string text = textOf(plan);
    if (::flock(fd.get(), LOCK_EX) != 0 || !files::writeAll(fd.get(), text) || ::fsync(fd.get()) != 0 ||
        ::renameat(folder, unfinished.c_str(), folder, name.c_str()) != 0) {
        const int err = errno;
        ::unlinkat(folder, unfinished.c_str(), 0);
        errno = err;
        return -1;
    }
    return fd.release();
}

std::optional<PendingMove::Plan> planOf(const std::string& text) {
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    PendingMove::Plan plan;
    try {
        plan.from = json.at("from").get<std::string>();
        plan.to = json.at("to").get<std::string>();
        plan.forms = json.at("forms").get<std::vector<std::string>>();
        plan.newTarget = json.at("newTarget").get<std::string>();
        plan.notes = json.at("notes").get<std::vector<std::string>>();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    return plan;
}

}  // namespace

fs::path PendingMove::folderIn(const fs::path& root) { return root / kFolder; }

std::optional<PendingMove> PendingMove::record(const fs::path& root, const Plan& plan) {
    const fs::path folder = folderIn(root);
    // Out of descriptors or memory, the move would go on without a record while its rewrites
    // are likely to fail too: it is not made (the error says why), and the records' folder goes
    // again when it holds no other record.
    const auto refuseShortage = [&](int err) {
        if (TemporaryFailure::is(err)) {
            ::rmdir(folder.c_str());
            throw TemporaryFailure("cannot keep the record of the move now: " + std::string(std::strerror(err)) + "; try again shortly");
        }
    };
    try {
        files::makePrivateFolder(folder);
    } catch (const IOError& error) {
        if (error.isTemporary()) throw;
        return std::nullopt;
    }
    FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) refuseShortage(errno);
    if (!dir) return std::nullopt;
    const std::string name = UUID::random().string() + std::string(kSuffix);
    // Held from before it has a name of a record until the move is over.
    FileDescriptor fd(writeHeld(dir.get(), name, plan));
    if (!fd) refuseShortage(errno);
    if (!fd) return std::nullopt;
    if (::fsync(dir.get()) != 0 && errno != EINVAL) {
        ::unlinkat(dir.get(), name.c_str(), 0);
        return std::nullopt;
    }
    return PendingMove(folder / name, fd.release());
}

bool PendingMove::repoint(const Plan& plan) {
    if (path_.empty()) return false;
    FileDescriptor dir(::open(path_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return false;
    // The new record takes the old one's name, and its lock is taken before it has that name.
    FileDescriptor fd(writeHeld(dir.get(), path_.filename().native(), plan));
    if (!fd) return false;
    if (lock_ >= 0) ::close(lock_);
    lock_ = fd.release();
    // The record in place is the new one; a crash before this sync may leave the old one, which
    // the next opening finishes as far as it can.
    ::fsync(dir.get());
    return true;
}

std::vector<PendingMove::Left> PendingMove::leftBehind(const fs::path& root, Scan scan, std::vector<Unreadable>* unreadable,
                                                       bool* passedOver) {
    std::vector<Left> left;
    const fs::path folder = folderIn(root);
    if (passedOver) *passedOver = false;
    const auto passOver = [&] {
        if (passedOver) *passedOver = true;
    };
    // For a move, a record that cannot be looked at now must not pass for none; at an opening it
    // is passed over, and said. One gone meanwhile (its move ended) is none.
    const auto cannotLookAt = [&](int err, const fs::path& what) {
        if (err == ENOENT) return;
        passOver();
        if (scan == Scan::move && TemporaryFailure::is(err))
            throw TemporaryFailure("cannot look at " + what.string() + " now: " + std::strerror(err) + "; try again shortly");
    };
    struct stat facts{};
    if (::lstat(folder.c_str(), &facts) != 0) {
        cannotLookAt(errno, folder);
        return left;
    }
    if (!S_ISDIR(facts.st_mode)) return left;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const bool isRecord = name.ends_with(kSuffix) && !name.starts_with(".");
        const bool isUnfinished = name.starts_with(".") && name.ends_with(kUnfinished);
        if (!isRecord && !(isUnfinished && scan == Scan::opening)) continue;
        FileDescriptor fd(::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat opened{};
        if (!fd || ::fstat(fd.get(), &opened) != 0) {
            cannotLookAt(errno, it->path());
            continue;
        }
        if (!S_ISREG(opened.st_mode)) continue;
        // A move under way (in this process or another) holds its record.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (isRecord) passOver();
            continue;
        }
        // Replaced since it was opened (pointed on by a move, which holds the new one), or gone.
        struct stat named{};
        if (::lstat(it->path().c_str(), &named) != 0) {
            cannotLookAt(errno, it->path());
            continue;
        }
        if (named.st_ino != opened.st_ino || named.st_dev != opened.st_dev) {
            if (isRecord) passOver();
            continue;
        }
        std::optional<Plan> plan;
        if (isRecord) {
            try {
                plan = planOf(files::readOpenFile(fd.get(), it->path(), opened));
            } catch (const IOError& error) {
                // A record that cannot be read now (a failing disk) stays for the next opening.
                if (scan == Scan::move && error.isTemporary()) throw;
                passOver();
                continue;
            }
        }
        PendingMove record(it->path(), fd.release());
        if (isUnfinished) {
            // Never renamed into a record: its move never began.
            record.done();
            continue;
        }
        if (!plan) {
            // Damaged: what its move was to rewrite cannot be known. At an opening it is kept
            // aside for the user to see, under a name no opening reads again, and named.
            if (scan != Scan::opening) continue;
            const std::string keptAs = name + ".unreadable";
            const bool moved = ::renameat2(AT_FDCWD, it->path().c_str(), AT_FDCWD, (folder / keptAs).c_str(), RENAME_NOREPLACE) == 0;
            const std::string inVault = std::string(kFolder) + "/";
            if (unreadable) unreadable->push_back(Unreadable{inVault + name, moved ? inVault + keptAs : std::string()});
            continue;
        }
        left.push_back(Left{std::move(*plan), std::move(record)});
    }
    if (ec) cannotLookAt(ec.value(), folder);
    return left;
}

PendingMove::PendingMove(PendingMove&& other) noexcept : path_(std::move(other.path_)), lock_(std::exchange(other.lock_, -1)) {}

PendingMove::~PendingMove() {
    if (lock_ >= 0) ::close(lock_);
}

void PendingMove::done() {
    if (path_.empty()) return;
    ::unlink(path_.c_str());
    if (lock_ >= 0) ::close(std::exchange(lock_, -1));
    // The folder goes with its last record.
    ::rmdir(path_.parent_path().c_str());
    path_.clear();
}

}  // namespace welmora
