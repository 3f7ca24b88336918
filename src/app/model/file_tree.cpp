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
        std::string path = prefix.empty() ? name : prefix + "/" + name;
        auto children = nodes(*entry, path);
        folders.push_back(FileNode{path, name, std::nullopt, std::move(children)});
    }
    std::vector<FileNode> notes;
    notes.reserve(folder.notes.size());
    for (const Note* note : folder.notes) notes.push_back(FileNode{note->relativePath, note->name(), *note, std::nullopt});
    sortByName(folders);
    sortByName(notes);
    folders.insert(folders.end(), std::make_move_iterator(notes.begin()), std::make_move_iterator(notes.end()));
    return folders;
}

}  // namespace

std::vector<FileNode> FileTreeBuilder::build(const std::vector<Note>& notes) {
    FolderEntry root;
    for (const Note& note : notes) {
        std::vector<std::string_view> pieces;
        std::string_view path = note.relativePath;
        while (!path.empty()) {
            std::size_t slash = path.find('/');
            std::string_view piece = path.substr(0, slash);
            if (!piece.empty()) pieces.push_back(piece);
            if (slash == std::string_view::npos) break;
            path.remove_prefix(slash + 1);
        }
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

}  // namespace welmora
