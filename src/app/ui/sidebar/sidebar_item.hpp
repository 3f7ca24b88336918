#pragma once
// The one item type of the sidebar's lists: a section header, a note row, a folder or note of
// the tree, a search hit or a tag. A folder item owns the list of its children, which the tree
// list model shows when the folder is expanded and which is updated in place on a reload.
#include <glib-object.h>
#include <gio/gio.h>

#include <string>

namespace welmora {

enum class SidebarItemKind { header, noteLink, folder, note, hit, tag };

struct SidebarEntry {
    SidebarItemKind kind = SidebarItemKind::header;
    std::string id;      // a note's relative path, a folder's path, a tag, or a header's title
    std::string title;   // the text the row shows
    std::string detail;  // a hit's snippet, a tag's count
    std::string icon;    // a note row's icon name
};

}  // namespace welmora

G_BEGIN_DECLS
G_DECLARE_FINAL_TYPE(WelmoraSidebarItem, welmora_sidebar_item, WELMORA, SIDEBAR_ITEM, GObject)
G_END_DECLS

namespace welmora {

// A new item (full reference); a folder's children list starts empty.
WelmoraSidebarItem* newSidebarItem(SidebarEntry entry);
const SidebarEntry& sidebarEntry(WelmoraSidebarItem* item);
// A folder's children (owned by the item); null for every other kind.
GListStore* sidebarChildren(WelmoraSidebarItem* item);
// The sidebar item behind a list's element: the element itself, or the item of a tree row;
// null for none (a tree row whose item has gone, as while its model is being replaced).
WelmoraSidebarItem* sidebarItemOf(gpointer element);
// The sidebar item at `position` of `model` (which keeps it alive), or null.
WelmoraSidebarItem* sidebarItemAt(GListModel* model, unsigned position);

}  // namespace welmora
