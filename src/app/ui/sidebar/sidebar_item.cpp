/*
 * Wraps each sidebar row's `SidebarEntry` in a GObject so list models can hold it; a folder also
 * gets a store of child items of the same type. Both are freed when the last reference goes. The
 * lookup helpers unwrap items from plain list models and from tree-list rows, handing back
 * borrowed pointers that stay valid only while the model or row keeps the item.
 */
#include "app/ui/sidebar/sidebar_item.hpp"

#include <gtk/gtk.h>

#include <utility>

struct _WelmoraSidebarItem {
    GObject parent_instance;
    // Heap copy owned by the item; it is deleted in finalize.
    welmora::SidebarEntry* entry;
    // Set only for folders; null for every other kind.
    GListStore* children;
};

G_DEFINE_TYPE(WelmoraSidebarItem, welmora_sidebar_item, G_TYPE_OBJECT)

static void welmora_sidebar_item_finalize(GObject* object) {
    auto* self = WELMORA_SIDEBAR_ITEM(object);
    delete self->entry;
    g_clear_object(&self->children);
    G_OBJECT_CLASS(welmora_sidebar_item_parent_class)->finalize(object);
}

static void welmora_sidebar_item_class_init(WelmoraSidebarItemClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = welmora_sidebar_item_finalize;
}

static void welmora_sidebar_item_init(WelmoraSidebarItem* self) {
    // Cleared so finalize can run on an item that never got an entry or children.
    self->entry = nullptr;
    self->children = nullptr;
}

namespace welmora {

WelmoraSidebarItem* newSidebarItem(SidebarEntry entry) {
    auto* item = WELMORA_SIDEBAR_ITEM(g_object_new(welmora_sidebar_item_get_type(), nullptr));
    const bool folder = entry.kind == SidebarItemKind::folder;
    item->entry = new SidebarEntry(std::move(entry));
    // `folder` is read before the entry is moved out, since `entry` is empty afterwards.
    if (folder) item->children = g_list_store_new(welmora_sidebar_item_get_type());
    return item;
}

const SidebarEntry& sidebarEntry(WelmoraSidebarItem* item) { return *item->entry; }

GListStore* sidebarChildren(WelmoraSidebarItem* item) { return item->children; }

// Returns null for a null element and for any object that is neither a sidebar item nor a tree row
// holding one.
WelmoraSidebarItem* sidebarItemOf(gpointer element) {
    if (!element) return nullptr;
    if (GTK_IS_TREE_LIST_ROW(element)) {
        // The row hands out a new reference; the row itself keeps the item alive.
        gpointer item = gtk_tree_list_row_get_item(GTK_TREE_LIST_ROW(element));
        // The reference is dropped before the type check; the pointer returned is borrowed from
        // the row.
        if (item) g_object_unref(item);
        return WELMORA_IS_SIDEBAR_ITEM(item) ? WELMORA_SIDEBAR_ITEM(item) : nullptr;
    }
    return WELMORA_IS_SIDEBAR_ITEM(element) ? WELMORA_SIDEBAR_ITEM(element) : nullptr;
}

WelmoraSidebarItem* sidebarItemAt(GListModel* model, unsigned position) {
    // The model keeps the item alive; the reference handed out is returned at once.
    gpointer element = g_list_model_get_item(model, position);
    if (element) g_object_unref(element);
    return sidebarItemOf(element);
}

}  // namespace welmora
