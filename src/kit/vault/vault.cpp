#include "kit/vault/vault.hpp"

#include "kit/support/files.hpp"
#include "kit/support/text.hpp"

#include <algorithm>
#include <system_error>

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

// Whether an entry is a note file: a regular file, or a symlink to one that stays inside
// the vault (a link leading out of the vault would expose files the user did not put there).
bool isNoteFile(const fs::directory_entry& entry, const fs::path& canonicalRoot) {
    std::error_code ec;
    if (!entry.is_symlink(ec)) return entry.is_regular_file(ec);
    if (!fs::is_regular_file(entry.path(), ec)) return false;
    fs::path target = fs::canonical(entry.path(), ec);
    if (ec || canonicalRoot.empty()) return false;
    return files::isWithin(target, canonicalRoot);
}

// The root-relative path of an entry found by walking from the root: the walk names every entry
// by the root, a separator and the rest (`rootPrefix` is the root with its trailing separator).
// Anything else goes the long way.
std::optional<std::string> relativeToWalkedRoot(const fs::path& file, const fs::path& root, std::string_view rootPrefix) {
    const std::string& full = file.native();
    if (full.size() > rootPrefix.size() && full.starts_with(rootPrefix)) return full.substr(rootPrefix.size());
    return Vault::relativePath(file, root);
}

}  // namespace

Vault::Vault(const fs::path& root) : root_(standardized(root)) { reindex(); }

const std::vector<Note>& Vault::reindex() {
    std::vector<Note> found;
    std::error_code ec;
    fs::path canonicalRoot = fs::canonical(root_, ec);
    if (ec) canonicalRoot.clear();

    const std::string rootPrefix = root_.native().ends_with('/') ? root_.native() : root_.native() + '/';
    fs::recursive_directory_iterator it(root_, fs::directory_options::skip_permission_denied, ec);
    if (!ec) {
        for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
            if (ec) {
                // An entry that cannot be read is passed over; an iterator that cannot go on ends the walk.
                ec.clear();
                break;
            }
            const fs::directory_entry& entry = *it;
            const std::string& full = entry.path().native();
            const std::string_view name = std::string_view(full).substr(full.rfind('/') + 1);
            // Hidden entries and names that are not UTF-8 are skipped, folders with everything below them.
            if (isHidden(name) || !text::isValidUTF8(name)) {
                it.disable_recursion_pending();
                continue;
            }
            if (!Note::isMarkdownPath(name) || !isNoteFile(entry, canonicalRoot)) continue;
            auto relative = relativeToWalkedRoot(entry.path(), root_, rootPrefix);
            if (!relative || relative->empty()) continue;
            found.push_back(Note{entry.path(), std::move(*relative)});
        }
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
