#include "server/vault_service.hpp"
#include "server/vault_service_detail.hpp"

#include "kit/support/files.hpp"
#include "kit/support/text.hpp"
#include "kit/vault/index_rebuild.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>

namespace fs = std::filesystem;

namespace welmora {

namespace vault_service_detail {

bool existsOnDisk(const fs::path& url) {
    struct stat st{};
    return ::stat(url.c_str(), &st) == 0;
}

// Whether anything stands at the entry itself, a symbolic link that leads nowhere included.
bool entryExists(const fs::path& url) {
    struct stat st{};
    return ::lstat(url.c_str(), &st) == 0;
}

// Whether what the path leads to is a regular file (a symbolic link to one counts).
bool isRegularFile(const fs::path& url) {
    struct stat st{};
    return ::stat(url.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Refuses what stands at a path whose note is wanted: nothing (notFound), or something that is
// not a regular file (a folder, a named pipe, a socket, a device: invalidPath, as the vault
// folder itself is).
void requireNoteFile(const fs::path& url) {
    struct stat st{};
    if (::stat(url.c_str(), &st) != 0) {
        if (TemporaryFailure::is(errno)) throwIOError("cannot read", url, errno);
        throw VaultServiceError(VaultServiceError::Kind::notFound);
    }
    if (!S_ISREG(st.st_mode)) throw VaultServiceError(VaultServiceError::Kind::invalidPath);
}

[[noreturn]] void throwIOError(const std::string& what, const fs::path& path, int err) {
    if (TemporaryFailure::is(err)) throw TemporaryFailure(what + " " + path.string() + " now: " + std::strerror(err) + "; try again shortly");
    throw IOError(what + " " + path.string() + ": " + std::strerror(err));
}

void throwIfTemporary(int err, const std::string& relativePath) {
    if (TemporaryFailure::is(err)) throw TemporaryFailure("cannot read " + relativePath + " now: " + std::strerror(err) + "; try again shortly");
}

}  // namespace vault_service_detail

using namespace vault_service_detail;

namespace {

// The folder as the service names it: absolute, lexically normal, links resolved when it exists.
fs::path serviceRoot(const fs::path& given) {
    std::error_code ec;
    fs::path absolute = fs::absolute(given, ec);
    if (ec) absolute = given;
    absolute = absolute.lexically_normal();
    fs::path real = fs::canonical(absolute, ec);
    fs::path root = ec ? absolute : real;
    std::string text = root.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

std::optional<WriteMode> WriteMode::fromString(std::string_view text) {
    for (Value value : {create, overwrite, append, prepend}) {
        if (WriteMode(value).string() == text) return WriteMode(value);
    }
    return std::nullopt;
}

std::string_view WriteMode::string() const {
    switch (value_) {
        case create: return "create";
        case overwrite: return "overwrite";
        case append: return "append";
        case prepend: return "prepend";
    }
    return "overwrite";
}

VaultServiceError::VaultServiceError(Kind kind, std::optional<Date> since)
    : Error([kind] {
          switch (kind) {
              case Kind::userEditing: return "userEditing";
              case Kind::invalidPath: return "invalidPath";
              case Kind::notFound: return "notFound";
              case Kind::alreadyExists: return "alreadyExists";
              case Kind::notMarkdown: return "notMarkdown";
              case Kind::confirmationRequired: return "confirmationRequired";
              case Kind::targetNotFound: return "targetNotFound";
              case Kind::unsupported: return "unsupported";
          }
          return "unsupported";
      }()),
      kind_(kind),
      since_(since) {}

VaultServiceError::VaultServiceError(Kind kind, std::string detail) : VaultServiceError(kind) { detail_ = std::move(detail); }

VaultService::VaultService(const fs::path& root, std::shared_ptr<EditCoordinator> coordinator, Indexing indexing,
                           std::optional<fs::path> indexCache)
    : root_(serviceRoot(root)), coordinator_(std::move(coordinator)) {
    if (indexCache) {
        cache_.emplace(std::move(*indexCache));
        keeper_ = std::jthread([this](std::stop_token stop) {
            std::unique_lock wait(keeperMutex_);
            while (keeperWake_.wait(wait, stop, [this] { return keepWanted_; })) {
                keepWanted_ = false;
                wait.unlock();
                {
                    std::lock_guard lock(writeMutex_);
                    keepIndexes();
                }
                wait.lock();
            }
        });
    }
    // Moves that an earlier run left between their rename and their link rewrites are finished
    // first, so that the reading below sees the notes as the moves left them.
    finishInterruptedMoves();
    // Leftovers of writes that an earlier run never ended go when the vault is opened, also by a
    // service that reads its indexes later; beside the reading, which never takes them for notes
    // (their names are hidden).
    std::exception_ptr leftoverFailure;
    {
        std::jthread leftovers([&] {
            try {
                removeLeftoverTemporaries();
            } catch (...) {
                leftoverFailure = std::current_exception();
            }
        });
        if (indexing == Indexing::atOnce) {
            std::lock_guard lock(writeMutex_);
            rebuildAll(true);
            indexed_ = true;
        }
    }
    if (leftoverFailure) std::rethrow_exception(leftoverFailure);
    rootFolder_.reset(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

VaultService::VaultService(const fs::path& root, std::shared_ptr<EditCoordinator> coordinator, std::shared_ptr<IndexKeeper> keeper)
    : root_(serviceRoot(root)), coordinator_(std::move(coordinator)), indexKeeper_(std::move(keeper)) {
    // As the service that reads its own: interrupted moves finished (the keeper's watcher brings
    // their rewrites into its indexes), leftovers of unfinished writes removed.
    finishInterruptedMoves();
    removeLeftoverTemporaries();
    // The keeper's newest set, and every later one as it is made.
    auto [number, set] = indexKeeper_->follow([this](const IndexSet& made) { adopt(made); });
    following_ = number;
    {
        std::unique_lock lock(mutex_);
        shared_ = std::move(set);
        indexedAt_ = shared_.madeAt;
    }
    indexed_ = true;
    rootFolder_.reset(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

VaultService::~VaultService() {
    // A keeper's sets are the keeper's to keep; it tells this service of none from here on.
    if (indexKeeper_) {
        indexKeeper_->unfollow(following_);
        return;
    }
    // The indexes as they stand are kept for the next run.
    if (keeper_.joinable()) {
        keeper_.request_stop();
        keeper_.join();
    }
    std::lock_guard lock(writeMutex_);
    keepIndexes();
}

void VaultService::removeLeftoverTemporaries() const {
    std::error_code ec;
    fs::recursive_directory_iterator it(root_, fs::directory_options::skip_permission_denied, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        std::error_code kind;
        if (it->is_directory(kind) && !it->is_symlink(kind)) {
            // Notes are not kept in hidden folders (the trash, a repository's own folder).
            if (!name.empty() && name.front() == '.') it.disable_recursion_pending();
            continue;
        }
        // Only a note's temporary file: ".<name>.md.tmp-XXXXXX".
        if (files::isTemporaryName(name) && name.size() > 15 && name.compare(name.size() - 14, 8, ".md.tmp-") == 0)
            files::removeLeftoverTemporary(it->path());
    }
}

fs::path VaultService::standardRoot(const fs::path& root) { return serviceRoot(root); }

IOError VaultService::relativeError(const IOError& error) const {
    std::string message = error.what();
    const std::string& folder = root_.native();
    if (folder.size() <= 1) return IOError(message, error.isTemporary());
    // "/vault/a/b.md" reads "a/b.md"; the folder itself, named alone, reads "the vault folder".
    for (const auto& [from, to] : {std::pair<std::string, std::string>{folder + "/", ""}, {folder, "the vault folder"}}) {
        for (std::size_t at = message.find(from); at != std::string::npos; at = message.find(from, at + to.size())) {
            message.replace(at, from.size(), to);
        }
    }
    return IOError(message, error.isTemporary());
}

std::optional<std::string> VaultService::standardizedPath(std::string_view path) {
    std::string_view rest = text::trimView(path);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    for (unsigned char c : rest) {
        if (c < 0x20 || c == 0x7f) return std::nullopt;
    }
    // The vault lists only names that are UTF-8: a note written under any other name would be
    // hidden from every listing, and its answer would name a path that does not exist.
    if (!text::isValidUTF8(rest)) return std::nullopt;
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= rest.size()) {
        std::size_t slash = rest.find('/', start);
        if (slash == std::string_view::npos) slash = rest.size();
        std::string_view part = rest.substr(start, slash - start);
        if (part == "..") {
            if (parts.empty()) return std::nullopt;  // above the vault folder
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = slash + 1;
    }
    std::string joined;
    for (std::string_view part : parts) {
        if (!joined.empty()) joined += '/';
        joined += part;
    }
    return joined;
}

VaultService::Located VaultService::locate(std::string_view path) const {
    std::optional<std::string> relative = standardizedPath(path);
    if (!relative) throw VaultServiceError(VaultServiceError::Kind::invalidPath);
    return locateStandard(std::move(*relative));
}

VaultService::Located VaultService::locateStandard(std::string relativePath) const {
    // The real location must lie inside the vault too: a symbolic link leading out is refused
    // like a ".." step.
    std::optional<fs::path> confined = files::confine(root_, relativePath);
    if (!confined) {
        if (!existsOnDisk(root_)) throw VaultServiceError(VaultServiceError::Kind::notFound);
        throw VaultServiceError(VaultServiceError::Kind::invalidPath);
    }
    return Located{std::move(*confined), std::move(relativePath)};
}

fs::path VaultService::fileURL(std::string_view relativePath) const { return locate(relativePath).url; }

VaultService::Located VaultService::locateEntry(std::string_view path) const {
    return entryAt(locate(path));  // refuses a path whose real location is outside
}

VaultService::Located VaultService::entryAt(Located located) const {
    if (located.relativePath.empty()) return located;
    const fs::path relative(located.relativePath);
    std::optional<fs::path> folder = files::confine(root_, relative.parent_path());
    if (!folder) throw VaultServiceError(VaultServiceError::Kind::invalidPath);
    located.url = *folder / relative.filename();
    return located;
}

VaultService::MadeFolders::~MadeFolders() {
    if (!kept) files::removeMadeFolders(folders);
}

VaultService::MadeFolders VaultService::createFolders(const fs::path& url) const {
    std::optional<std::string> relative = Vault::relativePath(url, root_);
    if (!relative) throw VaultServiceError(VaultServiceError::Kind::invalidPath);
    // One walk down from the vault folder, each folder made through the one above it; a link
    // put in place of a folder on the way is followed only while it stays inside the vault.
    try {
        MadeFolders made;
        if (!files::makeFolders(root_, *relative, &made.folders)) throw VaultServiceError(VaultServiceError::Kind::invalidPath);
        return made;
    } catch (const files::NotAFolderError& error) {
        // The caller's path runs through a file: its own doing, not the file system's.
        throw VaultServiceError(VaultServiceError::Kind::invalidPath,
                                "Invalid path: " + error.relative() + " is a file, so nothing can be made inside it");
    }
}

}  // namespace welmora
