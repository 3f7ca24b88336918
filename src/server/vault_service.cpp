#include "server/vault_service.hpp"

#include "kit/lint/linter.hpp"
#include "kit/markdown/frontmatter.hpp"
#include "kit/markdown/link_extraction.hpp"
#include "kit/markdown/link_rewriter.hpp"
#include "kit/markdown/section_patcher.hpp"
#include "kit/markdown/yaml_loader.hpp"
#include "kit/support/files.hpp"
#include "kit/support/numbered_name.hpp"
#include "kit/support/text.hpp"
#include "kit/vault/index_rebuild.hpp"
#include "kit/vault/index_update.hpp"
#include "kit/vault/lint_schema.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <limits>

namespace fs = std::filesystem;

namespace welmora {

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

Date fromTimespec(const struct statx_timestamp& t) {
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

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
    if (::stat(url.c_str(), &st) != 0) throw VaultServiceError(VaultServiceError::Kind::notFound);
    if (!S_ISREG(st.st_mode)) throw VaultServiceError(VaultServiceError::Kind::invalidPath);
}

// The refusal of a change to a note whose bytes are not UTF-8 text: the change could not keep
// them (a write would replace them, and the journal holds text only).
VaultServiceError notText(const std::string& relativePath) {
    return VaultServiceError(VaultServiceError::Kind::unsupported,
                             relativePath + " is not UTF-8 text; changing it here would lose what it holds");
}

// The name a move or a new note gives must be one a wikilink can reach, or no link could ever
// point at the note (and a move could not rewrite the links to it).
void requireLinkableName(const fs::path& url) {
    const std::string name = url.stem().string();
    try {
        LinkRewriter::rename("", {}, name);
    } catch (const InvalidLinkTargetError&) {
        throw VaultServiceError(VaultServiceError::Kind::invalidPath,
                                "Invalid path: \"" + name + "\" cannot be a note's name, since no wikilink could reach it "
                                "(a name may not hold \"#\", \"|\", \"[[\", \"]]\" or a line break, end in \"]\", "
                                "or be only spaces)");
    }
}

bool hasMarkdownExtension(const fs::path& url) {
    std::string extension = url.extension().string();
    if (extension.empty()) return false;
    return Note::markdownExtensions().contains(text::lowercase(std::string_view(extension).substr(1)));
}

[[noreturn]] void throwIOError(const std::string& what, const fs::path& path, int err) {
    throw IOError(what + " " + path.string() + ": " + std::strerror(err));
}

// Renames the entry `from` to `to` without ever replacing what stands at `to`; false when
// something does. A file system without the no-replace rename gets the plain rename after a
// test for the destination.
bool renameWithoutReplacing(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS) throwIOError("cannot move " + from.string() + " to", to, errno);
    if (entryExists(to)) return false;
    if (::rename(from.c_str(), to.c_str()) != 0) throwIOError("cannot move " + from.string() + " to", to, errno);
    return true;
}

// The frontmatter with `key` set to `value`. The value is written as given (so "[a, b]" sets a
// list) when it is one line and the block then reads back with every other key as it was and the
// key present; otherwise as a quoted text, which must read back the same way with the value as
// given. A block that reads no other way is refused rather than broken (unsupported). A block
// that did not load before cannot be checked: it gets the quoted form, which adds no key.
std::string patchedFrontmatter(const std::optional<std::string>& yaml, std::string_view key, SectionPatcher::Op op,
                               std::string_view value) {
    std::optional<std::string_view> given = yaml ? std::optional<std::string_view>(*yaml) : std::nullopt;
    std::string quoted = SectionPatcher::patchFrontmatterText(given, key, op, value);
    const std::optional<YAMLMap> before = Frontmatter::loadedKeys(yaml);
    if (!before) return quoted;
    const YAMLMap others = Frontmatter::without(*before, key);
    auto keepsOthers = [&](const std::optional<YAMLMap>& after) { return after && Frontmatter::without(*after, key) == others; };

    if (value.find_first_of("\r\n") == std::string_view::npos) {
        std::string plain = SectionPatcher::patchFrontmatter(given, key, op, value);
        std::optional<YAMLMap> after = Frontmatter::loadedKeys(plain);
        if (keepsOthers(after) && lookup(*after, key)) return plain;
    }
    std::optional<YAMLMap> after = Frontmatter::loadedKeys(quoted);
    if (keepsOthers(after)) {
        const YAMLValue* written = lookup(*after, key);
        if (written && *written == YAMLValue(std::string(value))) return quoted;
    }
    throw VaultServiceError(VaultServiceError::Kind::unsupported);
}

// A note this large is big enough that the memory its parsing took is handed back at once.
constexpr std::size_t kBigNote = 4u << 20;

// Skips `offset` items (none when negative) and takes `limit` of the rest (all when below 1).
template <typename Source>
std::pair<std::size_t, std::size_t> pageBounds(const Source& items, std::int64_t offset, std::int64_t limit) {
    const std::size_t count = items.size();
    std::size_t begin = offset > 0 ? static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(offset), count)) : 0;
    std::size_t end = count;
    if (limit >= 1 && static_cast<std::uint64_t>(limit) < count - begin) end = begin + static_cast<std::size_t>(limit);
    return {begin, end};
}

// Takes a deferred lock, trying again for up to `patience` before waiting in the kernel. A
// change holds the service's mutex alone for some tens of microseconds; a reader that went to
// sleep on it at once would, on a busy machine, wait for a free core long after it was let go.
template <typename Lock>
void takePatiently(Lock& lock, std::chrono::microseconds patience) {
    if (lock.try_lock()) return;
    const auto until = std::chrono::steady_clock::now() + patience;
    do {
        for (int i = 0; i < 64; ++i) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#elif defined(__aarch64__)
            asm volatile("yield");
#endif
        }
        if (lock.try_lock()) return;
    } while (std::chrono::steady_clock::now() < until);
    lock.lock();
}

// A reader's hold of the service's shared mutex (see takePatiently).
class SharedHold {
public:
    explicit SharedHold(std::shared_mutex& mutex) : lock_(mutex, std::defer_lock) { takePatiently(lock_, std::chrono::microseconds(200)); }

private:
    std::shared_lock<std::shared_mutex> lock_;
};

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

VaultService::VaultService(const fs::path& root, std::shared_ptr<EditCoordinator> coordinator, Indexing indexing)
    : root_(serviceRoot(root)), coordinator_(std::move(coordinator)) {
    // Leftovers of writes that an earlier run never ended go when the vault is opened, also by a
    // service that reads its indexes later.
    removeLeftoverTemporaries();
    if (indexing == Indexing::atOnce) {
        vault_ = std::make_unique<Vault>(root_);
        searchIndex_ = std::make_unique<SearchIndex>();
        rebuildIndexes(*vault_, linkIndex_, tagIndex_, *searchIndex_);
        indexedAt_ = std::chrono::system_clock::now();
        indexed_ = true;
    }
    rootFolder_.reset(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

void VaultService::ensureIndexed() const {
    if (indexed_.load(std::memory_order_acquire)) return;
    // The indexes are what the service knows of its folder, read when first needed: the reading
    // changes nothing a caller sees, so it is done from any operation, const or not. Readers
    // arriving meanwhile wait on the change lock, then find the indexes in place.
    auto& self = const_cast<VaultService&>(*this);
    std::lock_guard lock(self.writeMutex_);
    if (indexed_.load(std::memory_order_relaxed)) return;
    self.rebuildAll();
    self.indexed_.store(true, std::memory_order_release);
}

VaultService::~VaultService() = default;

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
    if (folder.size() <= 1) return IOError(message);
    // "/vault/a/b.md" reads "a/b.md"; the folder itself, named alone, reads "the vault folder".
    for (const auto& [from, to] : {std::pair<std::string, std::string>{folder + "/", ""}, {folder, "the vault folder"}}) {
        for (std::size_t at = message.find(from); at != std::string::npos; at = message.find(from, at + to.size())) {
            message.replace(at, from.size(), to);
        }
    }
    return IOError(message);
}

void VaultService::rebuildAll() {
    // Built aside while reads go on with the old indexes, swapped in at once, and the old ones
    // released after the lock.
    auto vault = std::make_unique<Vault>(root_);
    LinkIndex links;
    TagIndex tags;
    auto search = std::make_unique<SearchIndex>();
    rebuildIndexes(*vault, links, tags, *search);
    std::unique_lock lock(mutex_);
    std::swap(vault_, vault);
    std::swap(linkIndex_, links);
    std::swap(tagIndex_, tags);
    std::swap(searchIndex_, search);
    indexedAt_ = std::chrono::system_clock::now();
}

void VaultService::updateIndexes(std::vector<std::string> relativePaths) {
    // Everything slow happens before the readers' lock: looking at the paths, reading and
    // splitting the notes, the full-text rows (that index locks itself), parsing their links and
    // tags, and, when the same notes stay, where the changed notes' links lead, so that the hold
    // only moves their backlinks. When notes come or go, the hold also places the new list and
    // resolves again the links that may name a note that came or went.
    std::optional<IndexUpdate> read = IndexUpdate::read(*vault_, std::move(relativePaths));
    if (!read) {
        // A batch that touches much of the vault costs less as one rebuild.
        rebuildAll();
        return;
    }
    IndexUpdate& reading = *read;
    if (reading.empty()) return;
    const Vault::Change& change = reading.change;
    std::vector<NoteText>& changed = reading.changed;
    searchIndex_->update(changed, change.removed);

    std::vector<std::optional<LinkIndex::Parsed>> parsed = LinkIndex::parse(changed);
    std::optional<LinkIndex::Prepared> linkMoves;
    if (!change.listChanged()) linkMoves = linkIndex_.prepare(vault_->notes(), changed, change.removed, std::move(parsed));
    std::vector<std::vector<std::string>> tags = TagIndex::tagsOf(changed);
    std::unique_lock lock(mutex_);
    vault_->apply(change);
    if (linkMoves)
        linkIndex_.update(vault_->notes(), changed, change.removed, std::move(*linkMoves));
    else
        linkIndex_.update(vault_->notes(), changed, change.removed, std::move(parsed));
    tagIndex_.update(changed, change.removed, std::move(tags));
    indexedAt_ = std::chrono::system_clock::now();
    lock.unlock();
}

void VaultService::touched(std::vector<std::string>& paths, const fs::path& url, const std::string& relativePath) const {
    paths.push_back(relativePath);
    if (std::optional<std::string> real = Vault::relativePath(url, root_); real && *real != relativePath) paths.push_back(*real);
}

void VaultService::reindex() {
    std::lock_guard lock(writeMutex_);
    if (indexed_.load(std::memory_order_relaxed)) rebuildAll();
}

void VaultService::update(const std::vector<std::string>& relativePaths) {
    // These are the vault's own names (the watcher's and the window's), taken as they are:
    // standardizing them as a client's text would trim " note.md" into another note. Only a
    // name that could leave the vault folder is dropped.
    std::vector<std::string> paths;
    for (const std::string& path : relativePaths) {
        bool inside = !path.empty() && path.front() != '/';
        for (std::size_t start = 0; inside && start <= path.size();) {
            std::size_t slash = path.find('/', start);
            if (slash == std::string::npos) slash = path.size();
            const std::string_view part = std::string_view(path).substr(start, slash - start);
            inside = !part.empty() && part != "." && part != "..";
            start = slash + 1;
        }
        if (inside) paths.push_back(path);
    }
    std::lock_guard lock(writeMutex_);
    // Indexes never read need no update: the first reading sees the files as they are then.
    if (indexed_.load(std::memory_order_relaxed)) updateIndexes(std::move(paths));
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

void VaultService::ensureUnlocked(const std::string& relativePath) const {
    if (!coordinator_) return;
    if (std::optional<Date> since = coordinator_->lockedSince(relativePath, root_.native())) {
        throw VaultServiceError(VaultServiceError::Kind::userEditing, since);
    }
}

void VaultService::journal(const std::string& relativePath, std::optional<std::string> before, std::optional<std::string> after,
                           const std::optional<std::string>& agent) const {
    if (!coordinator_) return;
    coordinator_->record(AgentEdit{UUID::random(), relativePath, std::move(before), std::move(after), agent.value_or("agent"),
                                   std::chrono::system_clock::now(), false, root_.native()});
}

std::set<std::string, std::less<>> VaultService::targetForms(std::string_view relativePath, std::string_view name) {
    std::string_view withoutExtension = relativePath;
    if (std::size_t dot = relativePath.rfind('.'); dot != std::string_view::npos && relativePath.find('/', dot) == std::string_view::npos) {
        withoutExtension = relativePath.substr(0, dot);
    }
    return {text::lowercase(name), text::lowercase(relativePath), text::lowercase(withoutExtension)};
}

Note VaultService::existingNote(std::string_view path) const {
    Located located = locate(path);
    requireNoteFile(located.url);
    if (const Note* note = vault_->note(located.relativePath)) return *note;
    return Note{located.url, located.relativePath};
}

namespace {

StatDTO statDTO(int folder, const char* path, int flags) {
    StatDTO result;
    struct statx st{};
    if (::statx(folder, path, flags, STATX_SIZE | STATX_MTIME | STATX_BTIME, &st) != 0) return result;
    if (st.stx_mask & STATX_SIZE) result.size = static_cast<std::int64_t>(st.stx_size);
    if (st.stx_mask & STATX_MTIME) result.modified = fromTimespec(st.stx_mtime);
    if (st.stx_mask & STATX_BTIME) result.created = fromTimespec(st.stx_btime);
    return result;
}

}  // namespace

StatDTO VaultService::stat(const fs::path& url) { return statDTO(AT_FDCWD, url.c_str(), 0); }
StatDTO VaultService::stat(int fd) { return statDTO(fd, "", AT_EMPTY_PATH); }

NoteSummaryDTO VaultService::summary(const Note& note) const {
    NoteSummaryDTO dto;
    dto.path = note.relativePath;
    dto.name = note.name();
    // An unchanged file is not read again: its title and tags are kept from the last time.
    struct stat before{};
    std::shared_ptr<const NoteFileParts> parts;
    if (::stat(note.url.c_str(), &before) == 0) parts = noteParts_.find(note.relativePath, NoteFileKey::of(before));
    if (!parts) {
        if (std::optional<std::string> content = files::tryReadTextFile(note.url)) {
            auto read = std::make_shared<const NoteFileParts>(NoteFileParts::of(*content, false));
            struct stat after{};
            if (before.st_ino != 0 && ::stat(note.url.c_str(), &after) == 0) noteParts_.keep(note.relativePath, before, after, read);
            parts = std::move(read);
        }
    }
    if (parts) {
        dto.title = parts->title;
        dto.tags = parts->tags;
    }
    StatDTO facts = stat(note.url);
    dto.modified = facts.modified;
    dto.size = facts.size;
    return dto;
}

std::vector<LinkDTO> VaultService::outgoingLinkDTOs(std::string_view content, const Note& note) const {
    return linkDTOs(LinkParsing::wikilinks(content), note);
}

std::vector<LinkDTO> VaultService::linkDTOs(const std::vector<Wikilink>& wikilinks, const Note& note) const {
    std::vector<LinkDTO> links;
    links.reserve(wikilinks.size());
    for (const Wikilink& link : wikilinks) {
        LinkDTO dto;
        dto.target = link.target;
        dto.displayText = link.displayText();
        dto.heading = link.heading;
        if (std::optional<Note> resolved = linkIndex_.resolve(link.target, &note)) dto.resolvedPath = resolved->relativePath;
        links.push_back(std::move(dto));
    }
    return links;
}

VaultInfoDTO VaultService::vaultInfo() const {
    ensureIndexed();
    const SharedHold lock(mutex_);
    return VaultInfoDTO{root_.native(), static_cast<std::int64_t>(vault_->notes().size()), indexedAt_};
}

PageDTO<NoteSummaryDTO> VaultService::listNotes(std::optional<std::string_view> folder, bool recursive, std::int64_t offset,
                                                std::int64_t limit) const {
    ensureIndexed();
    std::string_view wanted = folder.value_or("");
    while (!wanted.empty() && (wanted.front() == '/' || wanted.front() == ' ')) wanted.remove_prefix(1);
    while (!wanted.empty() && (wanted.back() == '/' || wanted.back() == ' ')) wanted.remove_suffix(1);

    const SharedHold lock(mutex_);
    std::vector<const Note*> kept;
    for (const Note& note : vault_->notes()) {
        const std::string& path = note.relativePath;
        if (!wanted.empty() && path != wanted && !(path.starts_with(wanted) && path.size() > wanted.size() && path[wanted.size()] == '/')) {
            continue;
        }
        if (!recursive && note.folder() != wanted) continue;
        kept.push_back(&note);
    }
    PageDTO<NoteSummaryDTO> page;
    page.total = static_cast<std::int64_t>(kept.size());
    auto [begin, end] = pageBounds(kept, offset, limit);
    for (std::size_t i = begin; i < end; ++i) page.items.push_back(summary(*kept[i]));
    page.offset = offset;
    page.limit = limit >= 1 ? limit : page.total;
    return page;
}

NoteDTO VaultService::readNote(std::string_view path) const try {
    ensureIndexed();
    // The file is read without the lock; only the lookups in the note list and the link index
    // take it (noteRecord).
    return readNoteLocked(path);
} catch (const IOError& error) {
    throw relativeError(error);
}

NoteDTO VaultService::readNoteLocked(std::string_view path) const {
    std::optional<std::string> relative = standardizedPath(path);
    if (!relative) throw VaultServiceError(VaultServiceError::Kind::invalidPath);
    return readStandardLocked(std::move(*relative));
}

NoteDTO VaultService::readStandardLocked(std::string relative) const {
    // The vault folder itself is no note.
    if (relative.empty()) throw VaultServiceError(VaultServiceError::Kind::invalidPath);
    // The common case in one step: the kernel opens the file below the vault folder and refuses
    // any way out. Whatever it refuses otherwise (an absolute link that stays inside, a
    // permission) goes the long way through confine for the exact answer.
    if (rootFolder_) {
        const FileDescriptor file(files::openBeneath(rootFolder_.get(), relative));
        if (const int fd = file.get(); fd >= 0) {
            const fs::path url = root_ / relative;
            std::string content;
            StatDTO facts;
            struct stat before{};
            struct stat after{};
            if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) throw VaultServiceError(VaultServiceError::Kind::invalidPath);
            content = files::readOpenFile(fd, url);
            facts = stat(fd);
            if (::fstat(fd, &after) != 0) after = {};
            if (!text::isValidUTF8(content)) throw IOError("cannot read " + url.string() + ": not UTF-8 text");
            return noteRecord(std::move(relative), url, std::move(content), std::move(facts), &before, &after);
        }
        if (errno == ENOENT || errno == ENOTDIR) throw VaultServiceError(VaultServiceError::Kind::notFound);
    }
    Located located = locateStandard(std::move(relative));
    requireNoteFile(located.url);
    std::string content = files::readTextFile(located.url);
    StatDTO facts = stat(located.url);
    return noteRecord(std::move(located.relativePath), located.url, std::move(content), std::move(facts));
}

NoteDTO VaultService::noteRecord(std::string relativePath, const fs::path& url, std::string content, StatDTO facts, const struct stat* before,
                                 const struct stat* after) const {
    NoteDTO dto;
    std::shared_ptr<const NoteFileParts> parts;
    if (before) parts = noteParts_.find(relativePath, NoteFileKey::of(*before));
    if (!parts || !parts->links) {
        auto read = std::make_shared<const NoteFileParts>(NoteFileParts::of(content, true));
        if (before && after) noteParts_.keep(relativePath, *before, *after, read);
        parts = std::move(read);
        // Parsing a big note takes several times its size in small pieces, freed by now but
        // kept by the allocator for as long as the server runs, unless handed back.
#ifdef __GLIBC__
        if (content.size() >= kBigNote) ::malloc_trim(0);
#endif
    }
    dto.title = parts->title;
    dto.tags = parts->tags;
    dto.frontmatter = parts->frontmatter;
    {
        const SharedHold lock(mutex_);
        const Note* known = vault_->note(relativePath);
        const Note note = known ? *known : Note{url, relativePath};
        dto.name = note.name();
        // Where a link leads depends on the other notes, so it is looked up on every read.
        dto.outgoingLinks = linkDTOs(*parts->links, note);
    }
    dto.stat = std::move(facts);
    dto.content = std::move(content);
    dto.path = std::move(relativePath);
    return dto;
}

PageDTO<BacklinkDTO> VaultService::backlinks(std::string_view path) const {
    ensureIndexed();
    const SharedHold lock(mutex_);
    Note note = existingNote(path);
    std::vector<BacklinkDTO> items;
    for (const Backlink& link : linkIndex_.backlinks(note)) {
        items.push_back(BacklinkDTO{link.source.relativePath, link.source.name(), link.displayText});
    }
    return PageDTO<BacklinkDTO>::all(std::move(items));
}

PageDTO<LinkDTO> VaultService::outgoingLinks(std::string_view path) const try {
    ensureIndexed();
    const SharedHold lock(mutex_);
    Located located = locate(path);
    if (located.relativePath.empty()) throw VaultServiceError(VaultServiceError::Kind::invalidPath);
    requireNoteFile(located.url);
    std::string content = files::readTextFile(located.url);
    const Note* known = vault_->note(located.relativePath);
    Note note = known ? *known : Note{located.url, located.relativePath};
    return PageDTO<LinkDTO>::all(outgoingLinkDTOs(content, note));
} catch (const IOError& error) {
    throw relativeError(error);
}

PageDTO<SearchResultDTO> VaultService::search(std::string_view query, std::int64_t limit) const {
    ensureIndexed();
    // The full-text index takes a 32-bit count: larger limits ask for as many as it can give.
    int asked = limit <= 0 ? 50 : static_cast<int>(std::min<std::int64_t>(limit, std::numeric_limits<int>::max()));
    const SharedHold lock(mutex_);
    std::vector<SearchResultDTO> items;
    for (SearchResult& hit : searchIndex_->search(query, asked)) {
        items.push_back(SearchResultDTO{std::move(hit.relativePath), std::move(hit.title), std::move(hit.snippet)});
    }
    return PageDTO<SearchResultDTO>::all(std::move(items));
}

PageDTO<TagDTO> VaultService::listTags() const {
    ensureIndexed();
    const SharedHold lock(mutex_);
    std::vector<TagDTO> items;
    for (const TagCount& count : tagIndex_.tagCounts()) items.push_back(TagDTO{count.tag, static_cast<std::int64_t>(count.count)});
    return PageDTO<TagDTO>::all(std::move(items));
}

PageDTO<NoteSummaryDTO> VaultService::notesByTag(std::string_view tag, std::int64_t offset, std::int64_t limit) const {
    ensureIndexed();
    const SharedHold lock(mutex_);
    std::vector<Note> notes = tagIndex_.notes(tag);
    PageDTO<NoteSummaryDTO> page;
    page.total = static_cast<std::int64_t>(notes.size());
    auto [begin, end] = pageBounds(notes, offset, limit);
    for (std::size_t i = begin; i < end; ++i) page.items.push_back(summary(notes[i]));
    page.offset = offset;
    page.limit = limit >= 1 ? limit : page.total;
    return page;
}

PageDTO<Mention> VaultService::suggestLinks(std::string_view path) const {
    ensureIndexed();
    const SharedHold lock(mutex_);
    Located located = locate(path);
    if (located.relativePath.empty()) throw VaultServiceError(VaultServiceError::Kind::invalidPath);
    requireNoteFile(located.url);
    const Note* note = vault_->note(located.relativePath);
    if (!note) return PageDTO<Mention>::all({});
    return PageDTO<Mention>::all(MentionScanner::unlinkedMentions(*note, *vault_, linkIndex_));
}

PageDTO<LintFinding> VaultService::lint() const {
    ensureIndexed();
    const SharedHold lock(mutex_);
    return PageDTO<LintFinding>::all(Linter::lint(*vault_, linkIndex_, tagIndex_, LintSchema::fromVault(*vault_)));
}

NoteDTO VaultService::writeNote(std::string_view path, std::string_view content, WriteMode mode,
                                const std::optional<std::string>& agent) try {
    ensureIndexed();
    std::lock_guard lock(writeMutex_);
    const Located located = locate(path);
    ensureUnlocked(located.relativePath);
    if (!hasMarkdownExtension(located.url)) throw VaultServiceError(VaultServiceError::Kind::notMarkdown);

    const bool existed = existsOnDisk(located.url);
    if (existed && mode == WriteMode::create) throw VaultServiceError(VaultServiceError::Kind::alreadyExists);
    if (existed && !isRegularFile(located.url)) throw VaultServiceError(VaultServiceError::Kind::invalidPath);
    if (!existed) requireLinkableName(located.url);
    std::string old;
    if (existed) {
        // The old bytes go into the new text (append, prepend) or into the journal (overwrite):
        // bytes that are not text could be kept by neither, so the note is left as it is.
        old = files::readFile(located.url);
        if (!text::isValidUTF8(old)) throw notText(located.relativePath);
    }
    std::string updated;
    switch (mode) {
        case WriteMode::create:
            updated = std::string(content);
            break;
        case WriteMode::overwrite:
            updated = std::string(content);
            break;
        case WriteMode::append:
            updated = old + std::string(content);
            break;
        case WriteMode::prepend:
            updated = std::string(content) + old;
            break;
    }
    MadeFolders made = createFolders(located.url.parent_path());
    files::writeAtomically(located.url, updated, root_);
    made.kept = true;

    journal(located.relativePath, existed ? std::optional<std::string>(std::move(old)) : std::nullopt, std::move(updated), agent);
    std::vector<std::string> paths;
    touched(paths, located.url, located.relativePath);
    updateIndexes(std::move(paths));
    return readStandardLocked(located.relativePath);
} catch (const IOError& error) {
    throw relativeError(error);
}

DeleteResultDTO VaultService::deleteNote(std::string_view path, bool confirm, bool hard, const std::optional<std::string>& agent) try {
    ensureIndexed();
    if (!confirm) throw VaultServiceError(VaultServiceError::Kind::confirmationRequired);
    std::lock_guard lock(writeMutex_);
    const Located located = locateEntry(path);
    // Only files go: never a folder with everything in it, never the vault itself.
    if (located.relativePath.empty()) throw VaultServiceError(VaultServiceError::Kind::invalidPath);
    if (!existsOnDisk(located.url)) throw VaultServiceError(VaultServiceError::Kind::notFound);
    if (!isRegularFile(located.url)) throw VaultServiceError(VaultServiceError::Kind::invalidPath);
    ensureUnlocked(located.relativePath);

    std::optional<std::string> old = files::tryReadTextFile(located.url);
    std::optional<std::string> trashedTo;
    if (hard) {
        if (::unlink(located.url.c_str()) != 0) throwIOError("cannot delete", located.url, errno);
    } else {
        // An earlier trashed copy is kept: the note goes under the first free numbered name.
        const std::string first = ".trash/" + located.relativePath;
        const std::string extension = fs::path(first).extension().string();
        trashedTo = claimNumberedName(first.substr(0, first.size() - extension.size()), extension,
                                      [&](const std::string& candidate) {
                                          const fs::path trash = locateEntry(candidate).url;
                                          MadeFolders made = createFolders(trash.parent_path());
                                          if (!renameWithoutReplacing(located.url, trash)) return false;
                                          made.kept = true;
                                          return true;
                                      });
    }

    journal(located.relativePath, std::move(old), std::nullopt, agent);
    std::vector<std::string> paths;
    touched(paths, located.url, located.relativePath);
    updateIndexes(std::move(paths));
    return DeleteResultDTO{located.relativePath, std::move(trashedTo)};
} catch (const IOError& error) {
    throw relativeError(error);
}

NoteDTO VaultService::patchSection(std::string_view path, std::string_view targetType, std::string_view target, std::string_view op,
                                   std::string_view content, const std::optional<std::string>& agent) try {
    ensureIndexed();
    using SectionPatcher::PatchError;
    std::lock_guard lock(writeMutex_);
    const Located located = locate(path);
    if (located.relativePath.empty()) throw VaultServiceError(VaultServiceError::Kind::invalidPath);
    requireNoteFile(located.url);
    ensureUnlocked(located.relativePath);
    const std::optional<SectionPatcher::Op> operation = SectionPatcher::opFromRawValue(text::lowercase(op));
    if (!operation) throw VaultServiceError(VaultServiceError::Kind::unsupported);

    std::string old = files::readFile(located.url);
    if (!text::isValidUTF8(old)) throw notText(located.relativePath);
    Frontmatter::Split parts = Frontmatter::split(old);
    const std::string kind = text::lowercase(targetType);
    auto withBlock = [&](const std::string& yaml, const std::string& body) { return "---\n" + yaml + "\n---\n" + body; };
    std::string updated;
    try {
        if (kind == "heading" || kind == "block") {
            std::string body = kind == "heading" ? SectionPatcher::patchHeading(parts.body, target, *operation, content)
                                                 : SectionPatcher::patchBlock(parts.body, target, *operation, content);
            updated = parts.yaml ? withBlock(*parts.yaml, body) : std::move(body);
        } else if (kind == "frontmatter") {
            updated = withBlock(patchedFrontmatter(parts.yaml, target, *operation, content), parts.body);
        } else {
            throw VaultServiceError(VaultServiceError::Kind::unsupported);
        }
    } catch (const PatchError& error) {
        throw VaultServiceError(error.kind() == PatchError::Kind::targetNotFound ? VaultServiceError::Kind::targetNotFound
                                                                                 : VaultServiceError::Kind::unsupported);
    }
    // A byte order mark at the start of the file stays there.
    static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (old.starts_with(kByteOrderMark) && !updated.starts_with(kByteOrderMark)) updated.insert(0, kByteOrderMark);
    files::writeAtomically(located.url, updated, root_);

    journal(located.relativePath, std::move(old), std::move(updated), agent);
    std::vector<std::string> paths;
    touched(paths, located.url, located.relativePath);
    updateIndexes(std::move(paths));
    return readStandardLocked(located.relativePath);
} catch (const IOError& error) {
    throw relativeError(error);
}

MoveResultDTO VaultService::moveNote(std::string_view from, std::string_view to, bool updateLinks, const std::optional<std::string>&) try {
    ensureIndexed();
    std::lock_guard lock(writeMutex_);
    const Located source = locateEntry(from);
    const Located destination = locateEntry(to);
    // Only files move: never a folder, never the vault itself, nor onto it.
    if (source.relativePath.empty() || destination.relativePath.empty()) throw VaultServiceError(VaultServiceError::Kind::invalidPath);
    if (!existsOnDisk(source.url)) throw VaultServiceError(VaultServiceError::Kind::notFound);
    if (!isRegularFile(source.url)) throw VaultServiceError(VaultServiceError::Kind::invalidPath);
    if (!hasMarkdownExtension(destination.url)) throw VaultServiceError(VaultServiceError::Kind::notMarkdown);
    if (entryExists(destination.url)) throw VaultServiceError(VaultServiceError::Kind::alreadyExists);
    ensureUnlocked(source.relativePath);

    // Everything that can fail is settled before the first link changes: the new name must be
    // one a link can hold (whether links are rewritten now or written later), and the
    // destination folder must exist.
    requireLinkableName(destination.url);
    const std::string newTarget = destination.url.stem().string();
    std::vector<Note> linking;
    std::set<std::string, std::less<>> forms;
    if (updateLinks) {
        if (const Note* moved = vault_->note(source.relativePath)) {
            forms = targetForms(moved->relativePath, moved->name());
            for (const Backlink& link : linkIndex_.backlinks(*moved)) {
                if (std::find(linking.begin(), linking.end(), link.source) == linking.end()) linking.push_back(link.source);
            }
        }
    }
    MadeFolders made = createFolders(destination.url.parent_path());
    // The file moves first: when that fails, no other note has been changed to link to a name
    // that does not exist.
    if (!renameWithoutReplacing(source.url, destination.url)) throw VaultServiceError(VaultServiceError::Kind::alreadyExists);
    made.kept = true;
    // The window's pinned and recent lists follow the note.
    if (coordinator_) coordinator_->recordMove({0, source.relativePath, destination.relativePath, root_.native()});

    MoveResultDTO result{source.relativePath, destination.relativePath, 0};
    std::vector<std::string> paths;
    touched(paths, source.url, source.relativePath);
    touched(paths, destination.url, destination.relativePath);
    for (const Note& note : linking) {
        // A note that links to itself has moved with the file.
        const bool moved = note.relativePath == source.relativePath;
        const fs::path url = moved ? destination.url : note.url;
        const std::string& relativePath = moved ? destination.relativePath : note.relativePath;
        std::optional<std::string> text = files::tryReadTextFile(url);
        if (!text) {
            result.linksNotUpdated.push_back(relativePath);
            continue;
        }
        LinkRewriter::RenameResult rewritten = LinkRewriter::rename(*text, forms, newTarget);
        if (rewritten.replacements == 0) continue;
        try {
            files::writeAtomically(url, rewritten.content, root_);
        } catch (const IOError&) {
            // The note keeps its links; the move stands, and only what was written is counted.
            result.linksNotUpdated.push_back(relativePath);
            continue;
        }
        result.updatedLinks += rewritten.replacements;
        touched(paths, url, relativePath);
        if (coordinator_) coordinator_->recordLinkRewrite({0, relativePath, forms, newTarget, root_.native()});
    }

    result.changedPaths = paths;
    updateIndexes(std::move(paths));
    return result;
} catch (const IOError& error) {
    throw relativeError(error);
}

RevertResultDTO VaultService::revertAgentEdit(const UUID& id) try {
    ensureIndexed();
    std::lock_guard lock(writeMutex_);
    if (!coordinator_) throw VaultServiceError(VaultServiceError::Kind::notFound);
    std::optional<AgentEdit> entry = coordinator_->edit(id);
    // The coordinator outlives vault switches: an entry made in another vault is not this
    // vault's to apply.
    if (!entry || entry->vaultRoot != root_.native()) throw VaultServiceError(VaultServiceError::Kind::notFound);
    // With neither text there is nothing to restore, and removing what now stands at the path
    // would destroy a file the journal never saw.
    if (!entry->before && !entry->after) throw VaultServiceError(VaultServiceError::Kind::unsupported);
    // The journal holds standardized paths: they are looked up as they stand, since standardizing
    // " x.md" again would name another note ("x.md").
    const Located standard = locateStandard(entry->path);
    const Located located = entryAt(standard);
    if (located.relativePath.empty()) throw VaultServiceError(VaultServiceError::Kind::invalidPath);
    ensureUnlocked(located.relativePath);

    if (entry->before) {
        const fs::path url = standard.url;
        if (existsOnDisk(url) && !isRegularFile(url)) throw VaultServiceError(VaultServiceError::Kind::invalidPath);
        MadeFolders made = createFolders(url.parent_path());
        files::writeAtomically(url, *entry->before, root_);
        made.kept = true;
    } else if (entryExists(located.url)) {
        if (!isRegularFile(located.url)) throw VaultServiceError(VaultServiceError::Kind::invalidPath);
        if (::unlink(located.url.c_str()) != 0) throwIOError("cannot delete", located.url, errno);
    }
    coordinator_->markReviewed(id);
    std::vector<std::string> paths;
    touched(paths, located.url, located.relativePath);
    touched(paths, standard.url, located.relativePath);
    updateIndexes(std::move(paths));
    return RevertResultDTO{entry->path, entry->before.has_value()};
} catch (const IOError& error) {
    throw relativeError(error);
}

std::vector<AgentEdit> VaultService::recentAgentEdits(std::size_t limit) const {
    const SharedHold lock(mutex_);
    if (!coordinator_) return {};
    return coordinator_->recentEdits(limit);
}

void VaultService::markAgentEditReviewed(const UUID& id) {
    std::lock_guard lock(writeMutex_);
    if (coordinator_) coordinator_->markReviewed(id);
}

}  // namespace welmora
