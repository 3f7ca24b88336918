#include "kit/vault/vault.hpp"

#include "kit/support/files.hpp"
#include "kit/support/text.hpp"

#include <algorithm>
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

bool isHidden(std::string_view name) { return !name.empty() && name.front() == '.'; }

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

// Opens a folder below `parent` for listing; a link is followed only when `followLink` (the root
// may be one, entries below it are never entered through one).
FolderHandle openFolder(int parent, const char* name, bool followLink) {
    int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
    if (fd < 0) return nullptr;
    DIR* dir = ::fdopendir(fd);
    if (!dir) ::close(fd);
    return FolderHandle(dir);
}

// The entry's type without following a link; DT_UNKNOWN when it cannot be told (it was removed).
unsigned char entryType(DIR* folder, const dirent& entry) {
    if (entry.d_type != DT_UNKNOWN) return entry.d_type;
    struct stat st{};
    if (::fstatat(::dirfd(folder), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
    return IFTODT(st.st_mode);
}

}  // namespace

Vault::Vault(const fs::path& root) : root_(standardized(root)) { reindex(); }

const std::vector<Note>& Vault::reindex() {
    std::vector<Note> found;
    std::error_code ec;
    fs::path canonicalRoot = fs::canonical(root_, ec);
    if (ec) canonicalRoot.clear();

    // Each folder is opened through its parent's handle, so paths of any length are walked. An entry
    // that fails (a folder removed or unreadable meanwhile, a listing cut short by an I/O error) is
    // passed over with whatever it gave so far, and the walk goes on with the next one.
    const std::string rootPrefix = root_.native().ends_with('/') ? root_.native() : root_.native() + '/';
    std::vector<OpenFolder> open;
    if (FolderHandle top = openFolder(AT_FDCWD, root_.c_str(), true)) open.push_back({std::move(top), std::string()});
    while (!open.empty()) {
        DIR* folder = open.back().handle.get();
        const dirent* entry = ::readdir(folder);
        if (!entry) {
            open.pop_back();  // the folder's end, or an error that ends its listing
            continue;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // Hidden entries and names that are not UTF-8 are skipped, folders with everything below them.
        if (isHidden(name) || !text::isValidUTF8(name)) continue;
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
        found.push_back(Note{std::move(url), std::move(relative)});
    }

    // Natural order through sort keys, each made once: comparing with the collator on every
    // step of the sort costs several times more.
    std::vector<std::pair<std::string, std::size_t>> keys(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) keys[i] = {text::naturalSortKey(found[i].relativePath), i};
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Note> sorted;
    sorted.reserve(found.size());
    for (const auto& [key, index] : keys) sorted.push_back(std::move(found[index]));

    std::unordered_map<std::string, std::size_t> map;
    map.reserve(sorted.size());
    for (std::size_t i = 0; i < sorted.size(); ++i) map.emplace(sorted[i].relativePath, i);

    notes_ = std::move(sorted);
    byRelativePath_ = std::move(map);
    return notes_;
}

const Note* Vault::note(std::string_view relativePath) const {
    auto it = byRelativePath_.find(std::string(relativePath));
    return it == byRelativePath_.end() ? nullptr : &notes_[it->second];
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
