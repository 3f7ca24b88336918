#pragma once
// The context menus of the sidebar's rows, as menu models whose items name the sidebar's
// actions ("sidebar.<name>") with the row's note or folder as target:
//   toggle-pin, rename, duplicate, show-in-files, trash   (s: the note's relative path)
//   move                                                   ((ss): the note's path, the folder)
//   new-note                                               (s: the folder's path)
#include "app/model/file_tree.hpp"
#include "kit/vault/note.hpp"

#include <string>
#include <string_view>
#include <vector>

typedef struct _GMenuModel GMenuModel;

namespace welmora {

// Data shown in a menu label: the menu reads "_" as a mnemonic mark, so each is doubled.
std::string menuLabelText(std::string_view text);

// The folders a note can be moved to: `folderPaths` in order, without the note's own folder.
std::vector<std::string> moveTargets(const Note& note, const std::vector<std::string>& folderPaths);

// The menu of a pinned, recent or tag-list note row: "Pin" or "Unpin", "Show in Files".
GMenuModel* noteLinkRowMenu(const Note& note, bool pinned);
// The menu of a tree folder: "New Note in “<name>”…".
GMenuModel* folderRowMenu(const FileNode& folder);
// The menu of a tree note: "Pin"/"Unpin" | "Rename…", "Duplicate", "Move to" (only when there
// is a target) | "Show in Files" | "Move to Trash".
GMenuModel* noteRowMenu(const Note& note, bool pinned, const std::vector<std::string>& folderPaths);
// The "Move to" submenu; null when no folder is left to move to.
GMenuModel* moveMenu(const Note& note, const std::vector<std::string>& folderPaths);

}  // namespace welmora
