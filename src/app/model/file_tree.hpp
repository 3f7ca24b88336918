#pragma once
// The vault as a folder tree for the sidebar, made from the vault's ordered note list alone:
// folders exist only on the way to some note.
#include "kit/vault/note.hpp"
#include "kit/vault/vault.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace welmora {

struct FileNode {
    std::string id;    // a note's relative path, or a folder's path ("projects/2024")
    std::string name;  // a note's name, or the folder's own name
    std::optional<Note> note;  // for a note only
    // For a folder only; never empty. Never changed once made: a tree made from another by an
    // update shares the folders the update left as they were.
    std::shared_ptr<const std::vector<FileNode>> children;

    bool isFolder() const { return children != nullptr; }
    // By value, at every depth.
    friend bool operator==(const FileNode& a, const FileNode& b);
};

using FileTree = std::shared_ptr<const std::vector<FileNode>>;

namespace FileTreeBuilder {

// The top level of the tree. At every level folders come first, then notes, each sorted by name
// in the natural order that sorts the vault's notes; notes of equal names keep the vault order.
std::vector<FileNode> build(const std::vector<Note>& notes);

// The tree of `after`, made from `before`, the tree of the note list `change` was made on: only
// the folders on the way to a touched path are made anew, the others are shared with `before`.
// Equal to build(after.notes()). A change that touches much of the vault is built whole.
FileTree update(const FileTree& before, const Vault::Change& change, const Vault& after);

}  // namespace FileTreeBuilder

}  // namespace welmora
