#include "kit/publish/site_output.hpp"

#include "kit/publish/site_paths.hpp"
#include "kit/support/files.hpp"
#include "kit/support/hex.hpp"
#include "kit/support/random.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace welmora::SiteBuilder {

namespace {

constexpr std::string_view kStagingMark = ".welmora-staging-";
constexpr std::string_view kOldMark = ".welmora-old-";
// Inside the output folder, a build's staging folder takes this name once the previous site is
// wholly aside, while its entries take their places: a build killed before it finds the previous
// site to put back, one killed after finds the new site to finish putting in place.
constexpr std::string_view kNewMark = ".welmora-new-";
// Long enough for the output folder's name and the marks within the 255 bytes of a file name.
constexpr std::size_t kLongestNamePart = 200;

// The folder with every link that exists resolved and "." and ".." steps applied.
fs::path resolved(const fs::path& folder) {
    std::error_code ec;
    fs::path absolute = fs::absolute(folder, ec);
    if (ec) absolute = folder;
    fs::path real = fs::weakly_canonical(absolute, ec);
    return (ec ? absolute : real).lexically_normal();
}

// Whether an entry of the output folder is one of a build's own working folders (a staging,
// previous or new site inside it).
bool isWorkingFolder(std::string_view name) {
    return name.starts_with(kStagingMark) || name.starts_with(kOldMark) || name.starts_with(kNewMark);
}

// Whether a folder holds nothing a build would replace: it is empty, or holds kept entries only.
bool holdsOnlyKeptEntries(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!isKeptEntry(it->path().filename().native())) return false;
    }
    return !ec;
}

// Whether the output folder holds the previous or new site of a build that was putting its
// site in place entry by entry (inside the folder): everything else in it is then the site of
// one build or the other.
bool holdsASwap(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if ((name.starts_with(kOldMark) || name.starts_with(kNewMark)) && it->is_directory(ec) && !it->is_symlink(ec)) return true;
    }
    return false;
}

std::string describe(const std::string& what, const fs::path& path, int err) {
    return what + " " + path.string() + ": " + std::strerror(err);
}

std::string randomSuffix() { return hex::encode(secureRandomBytes(8)); }

// The start of the names of this output folder's staging and old folders: beside the output
// folder they carry its name, inside it they need none.
std::string namePrefix(const fs::path& output, bool inside) {
    if (inside) return "";
    return "." + output.filename().string().substr(0, kLongestNamePart);
}

// Removes the entry `name` of the open folder `at` and everything below it, going on past what
// cannot be removed (an immutable file, a folder the user may not write) so that as little as
// possible stays behind. Links are removed, never followed. Gives the first error number, 0
// when everything is gone.
int removeBelow(int at, const char* name) {
    if (::unlinkat(at, name, 0) == 0 || errno == ENOENT) return 0;
    if (errno != EISDIR && errno != EPERM) return errno;  // EPERM: Linux's answer for a folder
    const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOTDIR ? EPERM : errno;  // a file that refused its unlinking
    DIR* folder = ::fdopendir(fd);
    if (folder == nullptr) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    int first = 0;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string_view entryName = entry->d_name;
        if (entryName != "." && entryName != "..") names.emplace_back(entryName);
    }
    for (const std::string& entry : names) {
        const int err = removeBelow(fd, entry.c_str());
        if (first == 0) first = err;
    }
    ::closedir(folder);
    if (::unlinkat(at, name, AT_REMOVEDIR) != 0 && errno != ENOENT && first == 0) first = errno;
    return first;
}

// The kept entries `folder` holds (a link counts as itself). `unsure` is set when the folder
// could not be read whole: one may be there.
std::vector<std::string> keptIn(const fs::path& folder, bool& unsure) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        if (ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) unsure = true;
        return names;
    }
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (isKeptEntry(name)) names.push_back(std::move(name));
    }
    if (ec) unsure = true;
    std::sort(names.begin(), names.end());
    return names;
}

// Moves `name` from one folder to another unless the other has an entry of that name: never over
// anything there. Whether it moved.
bool moveWhereMissing(const fs::path& from, const fs::path& to, const std::string& name) {
    const fs::path source = from / name;
    const fs::path target = to / name;
    int moved = ::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (moved != 0 && (errno == EINVAL || errno == ENOSYS)) {
        // No such rename on this file system: looked at first.
        struct stat st{};
        moved = ::lstat(target.c_str(), &st) != 0 && errno == ENOENT ? ::rename(source.c_str(), target.c_str()) : -1;
    }
    return moved == 0;
}

// Moves the kept entries of `from` back into `to` where `to` lacks them, never over anything
// there. Whether `from` surely holds none any more. Throws nothing: it runs on every way out.
bool returnKeptEntries(const fs::path& from, const fs::path& to) {
    bool unsure = false;
    bool left = false;
    for (const std::string& name : keptIn(from, unsure)) left = !moveWhereMissing(from, to, name) || left;
    return !left && !unsure;
}

// Removes a folder and everything in it as far as it can (removeBelow); the first error number.
int removeFolder(const fs::path& folder) {
    const fs::path parent = folder.parent_path();
    const FileDescriptor at(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!at) return errno;
    return removeBelow(at.get(), folder.filename().c_str());
}

bool syncFolder(const fs::path& folder) {
    const FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && ::fsync(fd.get()) == 0;
}

// Why a folder holding a kept entry stays.
std::string keptReason(const fs::path& output) {
    return "it holds a hidden file or folder or the CNAME that could not be put back into " + output.string();
}

// Moves every entry of `from` into `to` where `to` lacks it. Throws nothing.
void moveAllWhereMissing(const fs::path& from, const fs::path& to) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
    for (const std::string& name : names) moveWhereMissing(from, to, name);
}

// Settles what earlier builds of the output folder `output` left in `folder` (beside the output
// folder, or inside it) that no running build holds (a build that was killed leaves its folders
// unlocked), then removes those folders as far as they can be removed; kept entries in them go
// back to the output folder first, and a folder holding one that cannot stays. Gives the first
// that stays, and why.
//
// Inside the output folder, a build killed while it put its site in place entry by entry
// (SiteStaging::replaceEntries) is settled first, so the folder holds one whole site again: when
// it had begun to place the new site's entries, the rest of them are put in place; before, the
// previous site's entries go back. Its three folders share one random suffix.
std::optional<SiteStaging::Leftover> removeStaleFolders(const fs::path& folder, const std::string& prefix, const fs::path& output) {
    struct Stale {
        fs::path path;
        FileDescriptor lock;
    };
    // For each suffix, its staging, previous and new site's folders.
    std::map<std::string, std::array<std::optional<Stale>, 3>> found;
    std::set<std::string> busy;  // suffixes of a build still running
    const std::array<std::string, 3> marks = {prefix + std::string(kStagingMark), prefix + std::string(kOldMark),
                                              prefix + std::string(kNewMark)};
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        for (std::size_t k = 0; k < marks.size(); ++k) {
            if (!name.starts_with(marks[k])) continue;
            const std::string suffix = name.substr(marks[k].size());
            FileDescriptor fd(::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!fd) break;  // not a folder of ours
            // The previous site's folder is not locked: its build holds the staging folder.
            if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
                busy.insert(suffix);
            } else {
                found[suffix][k] = Stale{it->path(), std::move(fd)};
            }
            break;
        }
    }
    std::optional<SiteStaging::Leftover> left;
    for (auto& [suffix, folders] : found) {
        if (busy.contains(suffix)) continue;
        auto& [staging, previous, placing] = folders;
        if (folder == output) {
            if (placing) {
                moveAllWhereMissing(placing->path, output);
            } else if (previous && staging) {
                moveAllWhereMissing(previous->path, output);
            }
        }
        for (std::optional<Stale>& stale : folders) {
            if (!stale) continue;
            if (!returnKeptEntries(stale->path, output)) {
                if (!left) left = SiteStaging::Leftover{stale->path, keptReason(output)};
                continue;
            }
            // What cannot be removed stays; everything else goes, so a leftover previous site does
            // not hold its space for good.
            if (const int err = removeFolder(stale->path); err != 0 && !left) left = SiteStaging::Leftover{stale->path, std::strerror(err)};
        }
    }
    return left;
}

// The entries of a folder, by name; with `siteOnly`, those a build replaces (no kept entry and no
// working folder of a build).
std::vector<std::string> entriesOf(const fs::path& folder, bool siteOnly) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!siteOnly || (!isKeptEntry(name) && !isWorkingFolder(name))) names.push_back(std::move(name));
    }
    if (ec) throw IOError("cannot read " + folder.string() + ": " + ec.message());
    return names;
}

// Moves the named entries from one folder to another; on a failure moves back what it moved and
// gives the error number.
int moveEntries(const fs::path& from, const fs::path& to, const std::vector<std::string>& names) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (::rename((from / names[i]).c_str(), (to / names[i]).c_str()) != 0) {
            const int err = errno;
            for (std::size_t k = 0; k < i; ++k) ::rename((to / names[k]).c_str(), (from / names[k]).c_str());
            return err;
        }
    }
    return 0;
}

}  // namespace

bool isKeptEntry(std::string_view name) {
    if (name == "CNAME") return true;
    // A build never writes a hidden name (see SiteStaging::write): every hidden entry is the
    // folder's keeper's, but the working folders of builds.
    return name.starts_with('.') && name != "." && name != ".." && !isWorkingFolder(name);
}

bool looksLikeSiteBuild(const fs::path& folder) {
    std::error_code ec;
    for (const std::string_view file : {SiteFiles::notFound, SiteFiles::searchData, SiteFiles::graphData, SiteFiles::graph}) {
        if (!fs::is_regular_file(folder / file, ec)) return false;
    }
    return fs::is_directory(folder / "assets", ec);
}

fs::path checkOutputFolder(const fs::path& output, const fs::path& vaultRoot, const fs::path& home) {
    const fs::path target = resolved(output);
    const fs::path vault = resolved(vaultRoot);
    const std::string shown = output.string();
    if (target == target.root_path()) throw SiteOutputError("cannot publish to " + shown + ": it is the root of the file system");
    if (!home.empty() && target == resolved(home)) throw SiteOutputError("cannot publish to " + shown + ": it is your home folder");
    if (files::isWithin(vault, target)) {
        throw SiteOutputError("cannot publish to " + shown + ": it is the vault folder or holds it");
    }
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(output, ec);
    if (fs::exists(status)) {
        if (!fs::is_directory(fs::status(output, ec))) throw SiteOutputError("cannot publish to " + shown + ": it is not a folder");
        // A build killed while it put its site in place inside the folder left it holding parts of
        // two sites: the next build settles that (SiteStaging).
        if (!holdsOnlyKeptEntries(output) && !looksLikeSiteBuild(output) && !holdsASwap(output)) {
            throw SiteOutputError("cannot publish to " + shown + ": it holds files that are not an earlier site build");
        }
    }
    return target;
}

SiteStaging::SiteStaging(const fs::path& output, const fs::path& vaultRoot, const fs::path& home)
    : output_(checkOutputFolder(output, vaultRoot, home)) {
    const fs::path parent = output_.parent_path();
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) throw IOError("cannot create " + output_.string() + ": " + ec.message());

    struct stat outputStatus{};
    struct stat parentStatus{};
    const bool outputExists = ::stat(output_.c_str(), &outputStatus) == 0;
    // A mount point cannot be renamed away: its new contents take the place of its old ones.
    inside_ = outputExists && ::stat(parent.c_str(), &parentStatus) == 0 && outputStatus.st_dev != parentStatus.st_dev;
    // What a build killed while it put its site in place inside the folder left is settled
    // whichever way this build goes.
    if (outputExists && !inside_) {
        if (std::optional<Leftover> left = removeStaleFolders(output_, "", output_); left && !leftover_) leftover_ = std::move(left);
    }
    for (;;) {
        const fs::path place = inside_ ? output_ : parent;
        const std::string prefix = namePrefix(output_, inside_);
        if (std::optional<Leftover> left = removeStaleFolders(place, prefix, output_); left && !leftover_) leftover_ = std::move(left);
        folder_ = place / (prefix + std::string(kStagingMark) + randomSuffix());
        if (::mkdir(folder_.c_str(), 0777) == 0) break;
        const int err = errno;
        // A folder the user may not write above a folder they may: build inside it.
        if (!inside_ && outputExists && (err == EACCES || err == EPERM || err == EROFS)) {
            inside_ = true;
            continue;
        }
        throw IOError(describe("cannot create", folder_, err));
    }
    lock_.reset(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!lock_ || ::flock(lock_.get(), LOCK_EX) != 0 || ::mkdir(assets().c_str(), 0777) != 0) {
        const int err = errno;
        lock_.reset();
        fs::remove_all(folder_, ec);
        throw IOError(describe("cannot create", assets(), err));
    }
}

SiteStaging::~SiteStaging() {
    // Kept entries a failed commit could not put back go back now; a folder still holding one
    // stays for the next build of this output folder to settle.
    if (!committed_ && (inside_ || returnKeptEntries(folder_, output_))) {
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    // The lock is let go (lock_ closes) only once the folder is gone.
}

void SiteStaging::write(std::string_view relative, std::string_view content) const {
    const fs::path path = folder_ / relative;
    // Names come from the build itself; still, nothing is written outside the staging folder.
    const fs::path name{std::string(relative)};
    bool plain = !relative.empty() && !name.is_absolute() && relative.find('\0') == std::string_view::npos;
    for (const fs::path& part : name) plain = plain && part != ".." && part != ".";
    // A hidden name at the top is the output folder's keeper's (isKeptEntry): never the site's.
    plain = plain && !relative.starts_with('.');
    if (!plain) throw IOError("cannot write " + path.string() + ": not a file name of the site");

    FileDescriptor fd(::openat(lock_.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) {
        // Out of descriptors or memory, the error says it is one of the moment (isTemporary).
        const int err = errno;
        throw IOError(describe("cannot write", path, err), TemporaryFailure::is(err));
    }
    bool ok = files::writeAll(fd.get(), content);
    int err = ok ? 0 : errno;
    // A failed close can mean the data did not reach the file: it fails the write.
    if (fd.close() != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlinkat(lock_.get(), name.c_str(), 0);
        throw IOError(describe("cannot write", path, err), TemporaryFailure::is(err));
    }
}

void SiteStaging::commit() {
    // Every file written so far reaches the disk in one pass over the file system, instead of
    // one flush per file.
    if (::syncfs(lock_.get()) != 0) throw IOError(describe("cannot write", folder_, errno));
    if (inside_) {
        replaceEntries();
    } else {
        const fs::path parent = output_.parent_path();
        // The kept entries join the new site just before it takes the folder's place.
        bool unsure = false;
        const std::vector<std::string> kept = keptIn(output_, unsure);
        if (unsure) throw IOError("cannot replace " + output_.string() + ": its hidden files and folders and CNAME cannot be looked at");
        if (const int err = moveEntries(output_, folder_, kept); err != 0) throw IOError(describe("cannot replace", output_, err));
        // On a failure below they go back; what cannot stays in the staging folder, which is
        // then not removed (see the destructor).
        auto fail = [&](int err) {
            returnKeptEntries(folder_, output_);
            throw IOError(describe("cannot replace", output_, err));
        };
        if (::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, output_.c_str(), RENAME_EXCHANGE) != 0) {
            const int err = errno;
            if (err == ENOENT) {
                // No previous site: the staging folder simply takes the name.
                if (::rename(folder_.c_str(), output_.c_str()) != 0) fail(errno);
            } else if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
                // No exchange on this file system: the previous site moves aside first.
                const fs::path old = parent / (namePrefix(output_, false) + std::string(kOldMark) + randomSuffix());
                if (::rename(output_.c_str(), old.c_str()) != 0) fail(errno);
                if (::rename(folder_.c_str(), output_.c_str()) != 0) {
                    const int failure = errno;
                    ::rename(old.c_str(), output_.c_str());
                    fail(failure);
                }
                folder_ = old;
            } else {
                fail(err);
            }
        }
        // After an exchange the staging folder's name holds the previous site. The renames are
        // in place; a failure to flush them is not a failed build.
        syncFolder(parent);
        if (!kept.empty()) syncFolder(output_);
    }
    committed_ = true;
    removePrevious(folder_);
}

void SiteStaging::removePrevious(const fs::path& previous) {
    // The new site is in place: a previous site that cannot be removed whole stays where it is,
    // hidden, and is said so; the next build removes what it then can. It holds no kept entry
    // (they moved with the site); should one be there all the same, it goes back or stays.
    if (!returnKeptEntries(previous, output_)) {
        leftover_ = Leftover{previous, keptReason(output_)};
        return;
    }
    if (const int err = removeFolder(previous); err != 0) leftover_ = Leftover{previous, std::strerror(err)};
}

void SiteStaging::replaceEntries() {
    // The previous site moves aside into a folder of its own, then the new site's entries take
    // their places. Between the two the staging folder is renamed: a build killed on the way
    // leaves the three folders under one suffix, and the next build knows from the names whether
    // to put the previous site back or to finish (removeStaleFolders).
    const std::string suffix = folder_.filename().string().substr(kStagingMark.size());
    const fs::path old = output_ / (std::string(kOldMark) + suffix);
    const fs::path placing = output_ / (std::string(kNewMark) + suffix);
    // The kept entries stay where they are.
    const std::vector<std::string> previous = entriesOf(output_, true);
    const std::vector<std::string> current = entriesOf(folder_, false);
    if (::mkdir(old.c_str(), 0700) != 0) throw IOError(describe("cannot replace", output_, errno));
    int err = moveEntries(output_, old, previous);
    if (err == 0) {
        const fs::path staging = folder_;
        if (::rename(staging.c_str(), placing.c_str()) == 0) {
            err = moveEntries(placing, output_, current);
            // Back under its first name (or else removed by the destructor all the same), so
            // that a build killed from here on finds the previous site to put back.
            if (err != 0 && ::rename(placing.c_str(), staging.c_str()) != 0) folder_ = placing;
        } else {
            err = errno;
        }
        if (err != 0) moveEntries(old, output_, previous);
    }
    std::error_code ec;
    if (err != 0) {
        fs::remove_all(old, ec);
        throw IOError(describe("cannot replace", output_, err));
    }
    syncFolder(output_);
    ::rmdir(placing.c_str());
    removePrevious(old);
}

}  // namespace welmora::SiteBuilder
