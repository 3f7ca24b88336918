#pragma once
// The row widgets of the sidebar's lists and the list-view plumbing they share. Every label is
// set as plain text: names, titles, snippets and tags are data and never parsed as markup.
#include "app/ui/sidebar/sidebar_item.hpp"

#include <functional>
#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkListItem GtkListItem;
typedef struct _GtkListItemFactory GtkListItemFactory;
typedef struct _GtkTreeListRow GtkTreeListRow;

namespace welmora {

// Opens a row's context menu, pointing at `x`, `y` in the row's coordinates.
using RowMenuOpener = std::function<void(GtkWidget* row, double x, double y, const SidebarEntry& entry)>;

// Calls `fn` on each click of `button`, for as long as the button lives.
void onClicked(GtkWidget* button, std::function<void()> fn);
// A right click on `row`, or a long press of a finger on it, opens its menu through `opener`,
// which must outlive the row.
void attachRowMenu(GtkWidget* row, WelmoraSidebarItem* item, const RowMenuOpener* opener);
// The item the menu of `row` (given one by attachRowMenu) acts on from now on.
void setRowMenuItem(GtkWidget* row, WelmoraSidebarItem* item);
// The item a row's menu was attached for (attachRowMenu), or null.
WelmoraSidebarItem* rowItemOf(GtkWidget* row);
// The Menu key and Shift+F10 anywhere below `root` open the menu of the row that has the
// keyboard focus (or holds it), pointing at the row's middle; other keys and places are left to
// the rest of the window.
void attachRowMenuKeys(GtkWidget* root, const RowMenuOpener* opener);

// A section title ("Pinned", "Recent", "Notes").
GtkWidget* headerRow(const std::string& title);
// A flat button the width of the row: the icon and the note's name (whole in a tooltip while it
// is ellipsized). Row buttons are named for screen readers by what they show.
GtkWidget* noteLinkRow(const SidebarEntry& entry, std::function<void()> open);
// A tree row: the disclosure control of `row`, the folder or note icon and the name (whole in a
// tooltip while it is ellipsized); the list row holding it is named after it.
GtkWidget* treeRow(GtkTreeListRow* row, const SidebarEntry& entry);
// Shows another folder or note of the tree in `shown`, a row treeRow made: its widgets stay and
// take the entry's icon, name and disclosure control of `row`. False, and `shown` left as it was,
// when `shown` is not such a row. A list binds its rows to other items as it scrolls; making
// each row again cost the file list a hundred milliseconds a jump.
bool showInTreeRow(GtkWidget* shown, GtkTreeListRow* row, const SidebarEntry& entry);
// A search hit: its title in medium weight and, when there is one, the snippet (one line of
// prose, snippetText) in at most two caption lines, ellipsised. `open` learns whether the row
// was activated from the keyboard (Return or Space) rather than clicked.
GtkWidget* hitRow(const SidebarEntry& entry, std::function<void(bool byKeyboard)> open);
// A tag: "#tag" and its count.
GtkWidget* tagRow(const SidebarEntry& entry, std::function<void()> open);
// A dimmed text standing in for an empty list ("No notes", "No tags", "No results").
GtkWidget* placeholderLabel(const char* text);

// A factory whose rows are made by `make` from the list's element (an item or a tree row) when a
// list item is bound to an element its row was not made for; the list item itself is passed for
// its flags. The toolkit binds a row again whenever its position or selection changes; a row
// still showing the same element is kept then, rather than made again.
GtkListItemFactory* rowFactory(std::function<GtkWidget*(GtkListItem* listItem, gpointer element)> make);
// Puts `child` (a row made by the factory's `make` for `element`, or nothing) in `listItem`, as a
// bind does: the row is read by its name, and takes the keyboard unless it is a section's title.
void showRow(GtkListItem* listItem, gpointer element, GtkWidget* child);

}  // namespace welmora
