#include "kit/vault/vault.hpp"

#include "kit/support/error.hpp"
#include "kit/support/file_descriptor.hpp"
#include "kit/support/files.hpp"
#include "kit/support/parallel.hpp"
#include "kit/support/room.hpp"
#include "kit/support/text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace welmora {

namespace {

// The root in standardized form: absolute, "." and ".." resolved, no trailing separator.
fs::path standardized(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) absolute = path;
    fs::path normal = absolute.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

// Whether a symbolic link at `relative` names a note file: a regular file that stays inside the
// vault (a link leading out of the vault would expose files the user did not put there).
bool isLinkedNoteFile(const std::string& relative, const fs::path& canonicalRoot) {
    if (canonicalRoot.empty()) return false;
    std::optional<fs::path> target = files::confine(canonicalRoot, relative);
    std::error_code ec;
    return target && fs::is_regular_file(*target, ec);
}

struct CloseFolder {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using FolderHandle = std::unique_ptr<DIR, CloseFolder>;

// A folder being listed: its handle and its root-relative path with a trailing "/" ("" for the root).
struct OpenFolder {
    FolderHandle handle;
    std::string relative;
};

// A folder or entry that could not be looked at for want of descriptors or memory: the listing
// cannot say what is there, so it fails rather than leave the notes out.
void refuseShortage(int err, const char* name) {
    if (TemporaryFailure::is(err)) {
        throw TemporaryFailure(std::string("cannot list the vault's folder ") + name + " now: " + std::strerror(err) + "; try again shortly");
    }
}

// Opens a folder below `parent` for listing; a link is followed only when `followLink` (the root
// may be one, entries below it are never entered through one). Nothing when it cannot be opened
// (it is gone, it is no folder, it is not readable); a shortage of descriptors or memory throws.
FolderHandle openFolder(int parent, const char* name, bool followLink) {
    FileDescriptor fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW)));
    if (!fd) {
        refuseShortage(errno, name);
        return nullptr;
    }
    DIR* dir = ::fdopendir(fd.get());
    if (!dir) refuseShortage(errno, name);
    if (dir) fd.release();  // the folder handle closes it now
    return FolderHandle(dir);
}

// The entry's type without following a link; DT_UNKNOWN when it cannot be told (it was removed).
unsigned char entryType(DIR* folder, const dirent& entry) {
    if (entry.d_type != DT_UNKNOWN) return entry.d_type;
    struct stat st{};
    if (::fstatat(::dirfd(folder), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        refuseShortage(errno, entry.d_name);
        return DT_UNKNOWN;
    }
    return IFTODT(st.st_mode);
}

}  // namespace

Vault::Vault(const fs::path& root) : root_(standardized(root)) { reindex(); }

bool Vault::isEntryName(std::string_view name) {
    return !name.empty() && name.front() != '.' && text::isValidUTF8(name);
}

bool Vault::isVaultPath(std::string_view relativePath) {
    if (relativePath.empty()) return true;
    for (std::size_t start = 0; start <= relativePath.size();) {
        std::size_t slash = relativePath.find('/', start);
        if (slash == std::string_view::npos) slash = relativePath.size();
        if (!isEntryName(relativePath.substr(start, slash - start))) return false;
        start = slash + 1;
    }
    return true;
}

fs::path Vault::standardizedRoot(const fs::path& root) { return standardized(root); }

Vault::Vault(const Vault& other, const Change& change)
    : root_(other.root_),
      byRelativePath_(other.byRelativePath_),
      freeIds_(other.freeIds_),
      linkedNotes_(other.linkedNotes_),
      folders_(other.folders_) {
    // With room for the notes later changes add (the copy is made to be changed).
    notes_.reserve(withRoom(other.notes_.size()));
    notes_ = other.notes_;
    positions_.reserve(withRoom(other.positions_.size()));
    positions_ = other.positions_;
    apply(change);
}

namespace {

// Lists the notes below an open folder (`relative`: its root-relative path with a trailing "/",
// "" for the root) by the rules of reindex().
void collectNotes(FolderHandle top, std::string relative, const std::string& rootPrefix, const fs::path& canonicalRoot,
                  std::vector<Note>& found, std::set<std::string, std::less<>>& linked) {
    // Each folder is opened through its parent's handle, so paths of any length are walked. An entry
    // that fails (a folder removed or unreadable meanwhile, a listing cut short by an I/O error) is
    // passed over with whatever it gave so far, and the walk goes on with the next one.
    std::vector<OpenFolder> open;
    if (top) open.push_back({std::move(top), std::move(relative)});
    while (!open.empty()) {
        DIR* folder = open.back().handle.get();
        const dirent* entry = ::readdir(folder);
        if (!entry) {
            open.pop_back();  // the folder's end, or an error that ends its listing
            continue;
        }
        const std::string_view name = entry->d_name;
        // Hidden entries and names that are not UTF-8 are skipped, folders with everything below them.
        if (!Vault::isEntryName(name)) continue;
        const unsigned char type = entryType(folder, *entry);
        std::string relative = open.back().relative + std::string(name);
        if (type == DT_DIR) {
            // A folder named like a note is entered but is no note itself.
            if (FolderHandle sub = openFolder(::dirfd(folder), entry->d_name, false)) {
                open.push_back({std::move(sub), std::move(relative) + '/'});
            }
            continue;
        }
        if ((type != DT_REG && type != DT_LNK) || !Note::isMarkdownPath(name)) continue;
        fs::path url = rootPrefix + relative;
        if (type == DT_LNK && !isLinkedNoteFile(relative, canonicalRoot)) continue;
        if (type == DT_LNK) linked.insert(relative);
        found.push_back(Note{std::move(url), std::move(relative)});
    }
}

// Every folder that holds a note, at any depth: "a/b/c.md" counts once for "a" and once for "a/b".
void countFolders(std::unordered_map<std::string, std::size_t>& folders, std::string_view path, long by) {
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
        auto& count = folders[std::string(path.substr(0, slash))];
        count = static_cast<std::size_t>(static_cast<long>(count) + by);
        if (count == 0) folders.erase(std::string(path.substr(0, slash)));
    }
}

}  // namespace

const std::vector<Note>& Vault::reindex() {
    std::vector<Note> found;
    std::set<std::string, std::less<>> linked;
    std::error_code ec;
    fs::path canonicalRoot = fs::canonical(root_, ec);
    if (ec) canonicalRoot.clear();
    const std::string rootPrefix = root_.native().ends_with('/') ? root_.native() : root_.native() + '/';
    collectNotes(openFolder(AT_FDCWD, root_.c_str(), true), std::string(), rootPrefix, canonicalRoot, found, linked);

    // Natural order through sort keys, each made once: comparing with the collator on every
    // step of the sort costs several times more.
    // Paths that compare equal in natural order go by their bytes, so the order never depends
    // on the order the folders list their entries in (and an update can place a note exactly).
    std::vector<std::pair<std::string, std::size_t>> keys(found.size());
    parallelFor(found.size(), [&](std::size_t i) { keys[i] = {text::naturalSortKey(found[i].relativePath), i}; });
    std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
        return comesBefore(a.first, found[a.second].relativePath, b.first, found[b.second].relativePath);
    });
    std::vector<Note> sorted;
    sorted.reserve(withRoom(found.size()));
    for (const auto& [key, index] : keys) sorted.push_back(std::move(found[index]));

    std::unordered_map<std::string, std::uint32_t> map;
    map.reserve(sorted.size());
    for (std::size_t i = 0; i < sorted.size(); ++i) map.emplace(sorted[i].relativePath, static_cast<std::uint32_t>(i));
    std::vector<std::uint32_t> positions;
    positions.reserve(withRoom(sorted.size()));
    for (std::size_t i = 0; i < sorted.size(); ++i) positions.push_back(static_cast<std::uint32_t>(i));

    std::unordered_map<std::string, std::size_t> folders;
    for (const Note& note : sorted) countFolders(folders, note.relativePath, 1);

    notes_ = std::move(sorted);
    byRelativePath_ = std::move(map);
    positions_ = std::move(positions);
    freeIds_.clear();
    linkedNotes_ = std::move(linked);
    folders_ = std::move(folders);
    return notes_;
}

bool Vault::comesBefore(const std::string& keyA, std::string_view a, const std::string& keyB, std::string_view b) {
    if (keyA != keyB) return keyA < keyB;
    return a < b;
}

std::optional<Note> Vault::probe(std::string_view relativePath) const {
    if (relativePath.empty() || relativePath.front() == '/' || relativePath.back() == '/') return std::nullopt;
    if (!Note::isMarkdownPath(relativePath)) return std::nullopt;
    std::vector<std::string_view> parts;
    for (std::size_t start = 0; start <= relativePath.size();) {
        std::size_t slash = relativePath.find('/', start);
        if (slash == std::string_view::npos) slash = relativePath.size();
        const std::string_view part = relativePath.substr(start, slash - start);
        if (!isEntryName(part)) return std::nullopt;
        parts.push_back(part);
        start = slash + 1;
    }
    // The same walk as reindex(): the root may be a link, every folder below it is opened
    // without following one.
    FolderHandle folder = openFolder(AT_FDCWD, root_.c_str(), true);
    if (!folder) return std::nullopt;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        FolderHandle sub = openFolder(::dirfd(folder.get()), std::string(parts[i]).c_str(), false);
        if (!sub) return std::nullopt;
        folder = std::move(sub);
    }
    struct stat st{};
    if (::fstatat(::dirfd(folder.get()), std::string(parts.back()).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        refuseShortage(errno, std::string(relativePath).c_str());
        return std::nullopt;
    }
    const std::string relative(relativePath);
    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        fs::path canonicalRoot = fs::canonical(root_, ec);
        if (ec || !isLinkedNoteFile(relative, canonicalRoot)) return std::nullopt;
    } else if (!S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    const std::string rootPrefix = root_.native().ends_with('/') ? root_.native() : root_.native() + '/';
    return Note{fs::path(rootPrefix + relative), relative};
}

Vault::Change Vault::changesFor(const std::vector<std::string>& relativePaths) const {
    Change change;
    std::set<std::string, std::less<>> seen;
    for (const std::string& path : relativePaths) {
        if (!seen.insert(path).second) continue;
        std::optional<Note> found = probe(path);
        const bool known = byRelativePath_.contains(path);
        if (found && !known) change.added.push_back(std::move(*found));
        if (!found && known) change.removed.push_back(path);
        if (!found) folderChanges(path, seen, change);
    }
    return change;
}

void Vault::folderChanges(const std::string& folder, std::set<std::string, std::less<>>& seen, Change& change) const {
    // The notes of the list below it that are no longer there.
    if (folders_.contains(folder)) {
        const std::string prefix = folder + '/';
        for (const Note& note : notes_) {
            if (!note.relativePath.starts_with(prefix) || !seen.insert(note.relativePath).second) continue;
            if (!probe(note.relativePath)) change.removed.push_back(note.relativePath);
        }
    }
    // The notes below it on disk now that the list lacks, found by the walk of reindex(): the
    // folder's own path must be one that walk enters (no hidden or non-UTF-8 component, no
    // folder reached through a link).
    std::vector<std::string_view> parts;
    for (std::size_t start = 0; start <= folder.size();) {
        std::size_t slash = folder.find('/', start);
        if (slash == std::string::npos) slash = folder.size();
        const std::string_view part = std::string_view(folder).substr(start, slash - start);
        if (!isEntryName(part)) return;
        parts.push_back(part);
        start = slash + 1;
    }
    FolderHandle handle = openFolder(AT_FDCWD, root_.c_str(), true);
    for (std::size_t i = 0; handle && i < parts.size(); ++i) handle = openFolder(::dirfd(handle.get()), std::string(parts[i]).c_str(), false);
    if (!handle) return;
    std::error_code ec;
    fs::path canonicalRoot = fs::canonical(root_, ec);
    if (ec) canonicalRoot.clear();
    const std::string rootPrefix = root_.native().ends_with('/') ? root_.native() : root_.native() + '/';
    std::vector<Note> found;
    std::set<std::string, std::less<>> linked;
    collectNotes(std::move(handle), folder + '/', rootPrefix, canonicalRoot, found, linked);
    for (Note& note : found) {
        if (!seen.insert(note.relativePath).second || byRelativePath_.contains(note.relativePath)) continue;
        change.added.push_back(std::move(note));
    }
}

namespace {

// Where a note goes in a list in natural order: found by binary search, each probe's key made on
// the way.
std::size_t insertionPoint(const std::vector<Note>& notes, std::string_view path,
                           bool (*comesBefore)(const std::string&, std::string_view, const std::string&, std::string_view)) {
    const std::string key = text::naturalSortKey(path);
    auto at = std::partition_point(notes.begin(), notes.end(), [&](const Note& other) {
        return comesBefore(text::naturalSortKey(other.relativePath), other.relativePath, key, path);
    });
    return static_cast<std::size_t>(at - notes.begin());
}

}  // namespace

std::vector<Note> Vault::notesAfter(const Change& change) const {
    std::vector<Note> notes = notes_;
    std::erase_if(notes, [&](const Note& note) {
        return std::find(change.removed.begin(), change.removed.end(), note.relativePath) != change.removed.end();
    });
    for (const Note& note : change.added) notes.insert(notes.begin() + static_cast<std::ptrdiff_t>(insertionPoint(notes, note.relativePath, comesBefore)), note);
    return notes;
}

std::size_t Vault::placeIn(const std::vector<Note>& notes, std::string_view relativePath) {
    return insertionPoint(notes, relativePath, comesBefore);
}

void Vault::apply(const Change& change) {
    for (const std::string& path : change.removed) {
        auto known = byRelativePath_.find(path);
        if (known == byRelativePath_.end()) continue;
        const std::uint32_t id = known->second;
        const std::uint32_t position = positions_[id];
        byRelativePath_.erase(known);
        positions_[id] = kFreeId;
        freeIds_.push_back(id);
        for (std::uint32_t& other : positions_)
            if (other != kFreeId && other > position) --other;
        notes_.erase(notes_.begin() + static_cast<std::ptrdiff_t>(position));
        linkedNotes_.erase(path);
        countFolders(folders_, path, -1);
    }
    for (const Note& note : change.added) {
        if (byRelativePath_.contains(note.relativePath)) continue;
        const auto position = static_cast<std::uint32_t>(insertionPoint(notes_, note.relativePath, comesBefore));
        for (std::uint32_t& other : positions_)
            if (other != kFreeId && other >= position) ++other;
        notes_.insert(notes_.begin() + static_cast<std::ptrdiff_t>(position), note);
        std::uint32_t id = static_cast<std::uint32_t>(positions_.size());
        if (freeIds_.empty()) {
            positions_.push_back(position);
        } else {
            id = freeIds_.back();
            freeIds_.pop_back();
            positions_[id] = position;
        }
        byRelativePath_.emplace(note.relativePath, id);
        countFolders(folders_, note.relativePath, 1);
        struct stat st{};
        if (::lstat(note.url.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) linkedNotes_.insert(note.relativePath);
    }
}

Vault::Change Vault::update(const std::vector<std::string>& relativePaths) {
    Change change = changesFor(relativePaths);
    apply(change);
    return change;
}

const Note* Vault::note(std::string_view relativePath) const {
    auto it = byRelativePath_.find(std::string(relativePath));
    return it == byRelativePath_.end() ? nullptr : &notes_[positions_[it->second]];
}

std::optional<std::string> Vault::relativePath(const fs::path& file, const fs::path& root) {
    fs::path f = standardized(file);
    fs::path r = standardized(root);
    auto fi = f.begin();
    for (auto ri = r.begin(); ri != r.end(); ++ri, ++fi) {
        if (fi == f.end() || *fi != *ri) return std::nullopt;
    }
    std::string rest;
    for (; fi != f.end(); ++fi) {
        if (fi->empty()) continue;  // a trailing separator
        if (!rest.empty()) rest += '/';
        rest += fi->native();
    }
    return rest;
}

}  // namespace welmora
