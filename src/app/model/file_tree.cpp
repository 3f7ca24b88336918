#include "app/model/file_tree.hpp"

#include "kit/support/text.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <string_view>

namespace welmora {

namespace {

struct FolderEntry {
    std::map<std::string, std::unique_ptr<FolderEntry>, std::less<>> folders;
    std::vector<const Note*> notes;
};

// The non-empty components of a relative path.
std::vector<std::string_view> piecesOf(std::string_view path) {
    std::vector<std::string_view> pieces;
    while (!path.empty()) {
        std::size_t slash = path.find('/');
        std::string_view piece = path.substr(0, slash);
        if (!piece.empty()) pieces.push_back(piece);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return pieces;
}

std::string childPath(const std::string& prefix, std::string_view name) {
    return prefix.empty() ? std::string(name) : prefix + "/" + std::string(name);
}

FileNode noteNode(const Note& note) { return FileNode{note.relativePath, note.name(), note, nullptr}; }

FileNode folderNode(std::string id, std::string_view name, std::vector<FileNode> children) {
    return FileNode{std::move(id), std::string(name), std::nullopt,
                    std::make_shared<const std::vector<FileNode>>(std::move(children))};
}

// Sorts nodes by name in natural order through keys made once; stable, so equal names keep
// their order.
void sortByName(std::vector<FileNode>& nodes) {
    std::vector<std::pair<std::string, std::size_t>> keys(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) keys[i] = {text::naturalSortKey(nodes[i].name), i};
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<FileNode> sorted;
    sorted.reserve(nodes.size());
    for (const auto& entry : keys) sorted.push_back(std::move(nodes[entry.second]));
    nodes = std::move(sorted);
}

std::vector<FileNode> nodes(const FolderEntry& folder, const std::string& prefix) {
    std::vector<FileNode> folders;
    folders.reserve(folder.folders.size());
    for (const auto& [name, entry] : folder.folders) {
        std::string path = childPath(prefix, name);
        auto children = nodes(*entry, path);
        folders.push_back(folderNode(std::move(path), name, std::move(children)));
    }
    std::vector<FileNode> notes;
    notes.reserve(folder.notes.size());
    for (const Note* note : folder.notes) notes.push_back(noteNode(*note));
    sortByName(folders);
    sortByName(notes);
    folders.insert(folders.end(), std::make_move_iterator(notes.begin()), std::make_move_iterator(notes.end()));
    return folders;
}

// The touched paths below one folder: those of its own notes, and those below each subfolder.
struct Edits {
    std::map<std::string_view, Edits, std::less<>> folders;
    std::vector<std::string_view> notes;
};

// A note's place at its level: its name's natural key, then its place in the vault's order.
struct NotePlace {
    std::string key;
    std::size_t position;
    bool operator<(const NotePlace& other) const {
        if (key != other.key) return key < other.key;
        return position < other.position;
    }
};

NotePlace placeOf(const FileNode& node, const Vault& vault) {
    const Note* note = vault.note(node.id);
    return {text::naturalSortKey(node.name), note ? static_cast<std::size_t>(note - vault.notes().data()) : 0};
}

// One level of the tree after the edits below it: `old` is the level before (nothing for a folder
// that did not exist). An empty answer means the folder holds no note any more.
std::vector<FileNode> updateLevel(const std::vector<FileNode>* old, const std::string& prefix, const Edits& edits,
                                  const Vault& vault) {
    // A path both gone and come (a note replaced) is looked up once.
    std::vector<std::string_view> touched = edits.notes;
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    std::vector<FileNode> folders, notes;
    std::vector<std::string_view> seen;  // the edited folders that exist already
    if (old) {
        for (const FileNode& node : *old) {
            if (!node.isFolder()) {
                if (!std::binary_search(touched.begin(), touched.end(), std::string_view(node.id))) notes.push_back(node);
                continue;
            }
            auto edited = edits.folders.find(node.name);
            if (edited == edits.folders.end()) {
                folders.push_back(node);  // shares the unchanged folder
                continue;
            }
            seen.push_back(edited->first);
            auto children = updateLevel(node.children.get(), node.id, edited->second, vault);
            if (!children.empty()) folders.push_back(folderNode(node.id, node.name, std::move(children)));
        }
    }
    // Folders that come: in the order of a whole build, by name key and then by bytes.
    bool newFolders = false;
    for (const auto& [name, below] : edits.folders) {
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
        auto children = updateLevel(nullptr, childPath(prefix, name), below, vault);
        if (children.empty()) continue;
        folders.push_back(folderNode(childPath(prefix, name), name, std::move(children)));
        newFolders = true;
    }
    if (newFolders) {
        std::vector<std::pair<std::string, std::size_t>> keys(folders.size());
        for (std::size_t i = 0; i < folders.size(); ++i) keys[i] = {text::naturalSortKey(folders[i].name), i};
        std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
            if (a.first != b.first) return a.first < b.first;
            return folders[a.second].name < folders[b.second].name;
        });
        std::vector<FileNode> sorted;
        sorted.reserve(folders.size());
        for (const auto& entry : keys) sorted.push_back(std::move(folders[entry.second]));
        folders = std::move(sorted);
    }
    // Notes that come, each put in its place among the notes that stay.
    std::vector<std::pair<NotePlace, FileNode>> added;
    for (std::string_view path : touched) {
        if (const Note* note = vault.note(path)) {
            FileNode node = noteNode(*note);
            NotePlace place = placeOf(node, vault);
            added.emplace_back(std::move(place), std::move(node));
        }
    }
    if (!added.empty()) {
        std::sort(added.begin(), added.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<FileNode> merged;
        merged.reserve(notes.size() + added.size());
        std::size_t from = 0;
        for (auto& [place, node] : added) {
            auto at = std::partition_point(notes.begin() + static_cast<std::ptrdiff_t>(from), notes.end(),
                                           [&](const FileNode& kept) { return placeOf(kept, vault) < place; });
            const auto to = static_cast<std::size_t>(at - notes.begin());
            for (; from < to; ++from) merged.push_back(std::move(notes[from]));
            merged.push_back(std::move(node));
        }
        for (; from < notes.size(); ++from) merged.push_back(std::move(notes[from]));
        notes = std::move(merged);
    }
    folders.insert(folders.end(), std::make_move_iterator(notes.begin()), std::make_move_iterator(notes.end()));
    return folders;
}

}  // namespace

bool operator==(const FileNode& a, const FileNode& b) {
    if (a.id != b.id || a.name != b.name || a.note != b.note || a.isFolder() != b.isFolder()) return false;
    return a.children == b.children || !a.children || *a.children == *b.children;
}

std::vector<FileNode> FileTreeBuilder::build(const std::vector<Note>& notes) {
    FolderEntry root;
    for (const Note& note : notes) {
        const std::vector<std::string_view> pieces = piecesOf(note.relativePath);
        FolderEntry* folder = &root;
        for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
            auto it = folder->folders.find(pieces[i]);
            if (it == folder->folders.end())
                it = folder->folders.emplace(std::string(pieces[i]), std::make_unique<FolderEntry>()).first;
            folder = it->second.get();
        }
        folder->notes.push_back(&note);
    }
    return nodes(root, "");
}

FileTree FileTreeBuilder::update(const FileTree& before, const Vault::Change& change, const Vault& after) {
    const std::size_t touched = change.added.size() + change.removed.size();
    // Past a quarter of the vault, sorting every level afresh costs less than finding each place.
    if (!before || (touched > 64 && touched > after.notes().size() / 4))
        return std::make_shared<const std::vector<FileNode>>(build(after.notes()));
    if (touched == 0) return before;
    // Each touched path is taken out of its level and put back when the vault holds it now.
    Edits edits;
    auto mark = [&](std::string_view path) {
        const std::vector<std::string_view> pieces = piecesOf(path);
        if (pieces.empty()) return;
        Edits* level = &edits;
        for (std::size_t i = 0; i + 1 < pieces.size(); ++i) level = &level->folders[pieces[i]];
        level->notes.push_back(path);
    };
    for (const std::string& path : change.removed) mark(path);
    for (const Note& note : change.added) mark(note.relativePath);
    return std::make_shared<const std::vector<FileNode>>(updateLevel(before.get(), "", edits, after));
}

}  // namespace welmora
