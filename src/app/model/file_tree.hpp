#pragma once
// The vault as a folder tree for the sidebar, made from the vault's ordered note list alone:
// folders exist only on the way to some note.
#include "kit/vault/note.hpp"

#include <optional>
#include <string>
#include <vector>

namespace welmora {

struct FileNode {
    std::string id;    // a note's relative path, or a folder's path ("projects/2024")
    std::string name;  // a note's name, or the folder's own name
    std::optional<Note> note;                      // for a note only
    std::optional<std::vector<FileNode>> children;  // for a folder only; never empty

    bool isFolder() const { return children.has_value(); }
    friend bool operator==(const FileNode&, const FileNode&) = default;
};

namespace FileTreeBuilder {

// The top level of the tree. At every level folders come first, then notes, each sorted by name
// in the natural order that sorts the vault's notes; notes of equal names keep the vault order.
std::vector<FileNode> build(const std::vector<Note>& notes);

}  // namespace FileTreeBuilder

}  // namespace welmora
