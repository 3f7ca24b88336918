#include "app/ui/sidebar/file_tree_list.hpp"

#include "kit/vault/vault.hpp"

#include <gtk/gtk.h>

#include <string_view>
#include <utility>

namespace welmora {

namespace {

// On a bound list item: the sidebar item its row was made for (none for a row bound empty).
constexpr const char* kShownItemKey = "welmora-shown-item";

bool matches(WelmoraSidebarItem* item, const FileNode& node) {
    const SidebarEntry& entry = sidebarEntry(item);
    return entry.id == node.id && (entry.kind == SidebarItemKind::folder) == node.isFolder();
}


// The tree level already shows exactly these nodes, at every depth.
bool sameShape(GListStore* store, const std::vector<FileNode>& nodes) {
    if (g_list_model_get_n_items(G_LIST_MODEL(store)) != nodes.size()) return false;
    for (unsigned i = 0; i < nodes.size(); ++i) {
        WelmoraSidebarItem* item = sidebarItemAt(G_LIST_MODEL(store), i);
        if (!matches(item, nodes[i])) return false;
        if (nodes[i].isFolder() && !sameShape(sidebarChildren(item), *nodes[i].children)) return false;
    }
    return true;
}

void sync(GListStore* store, const std::vector<FileNode>& nodes);

WelmoraSidebarItem* newTreeItem(const FileNode& node) {
    WelmoraSidebarItem* item = newSidebarItem(
        {node.isFolder() ? SidebarItemKind::folder : SidebarItemKind::note, node.id, node.name, "", ""});
    if (node.isFolder()) sync(sidebarChildren(item), *node.children);
    return item;
}

// Brings one tree level to `nodes`, keeping every item whose id stays: the unchanged start
// and end of the level stay in place and only the part between them is replaced, with the
// items of that part that remain reused.
void sync(GListStore* store, const std::vector<FileNode>& nodes) {
    GListModel* model = G_LIST_MODEL(store);
    const unsigned oldCount = g_list_model_get_n_items(model);
    const unsigned newCount = static_cast<unsigned>(nodes.size());
    unsigned prefix = 0;
    while (prefix < oldCount && prefix < newCount && matches(sidebarItemAt(model, prefix), nodes[prefix])) {
        if (nodes[prefix].isFolder()) sync(sidebarChildren(sidebarItemAt(model, prefix)), *nodes[prefix].children);
        ++prefix;
    }
    unsigned suffix = 0;
    while (suffix < oldCount - prefix && suffix < newCount - prefix &&
           matches(sidebarItemAt(model, oldCount - 1 - suffix), nodes[newCount - 1 - suffix])) {
        const FileNode& node = nodes[newCount - 1 - suffix];
        if (node.isFolder()) sync(sidebarChildren(sidebarItemAt(model, oldCount - 1 - suffix)), *node.children);
        ++suffix;
    }
    const unsigned removed = oldCount - prefix - suffix;
    const unsigned added = newCount - prefix - suffix;
    if (removed == 0 && added == 0) return;
    std::vector<gpointer> items;
    for (unsigned i = prefix; i < prefix + added; ++i) {
        WelmoraSidebarItem* reused = nullptr;
        for (unsigned j = prefix; j < prefix + removed && !reused; ++j) {
            if (matches(sidebarItemAt(model, j), nodes[i])) reused = WELMORA_SIDEBAR_ITEM(g_object_ref(sidebarItemAt(model, j)));
        }
        if (reused && nodes[i].isFolder()) sync(sidebarChildren(reused), *nodes[i].children);
        items.push_back(reused ? reused : newTreeItem(nodes[i]));
    }
    g_list_store_splice(store, prefix, removed, items.data(), added);
    for (gpointer item : items) g_object_unref(item);
}

// Brings a section's rows to `entries` (rows are the same when their kind and id are), as sync
// does a tree level: the unchanged start and end stay, and the part between is replaced with the
// items of that part that remain reused. The list keeps the row of an item that comes back in the
// same splice, so a note opened, which moves one row of Recent to the top, makes no row again but
// the new one's.
void setSection(GListStore* store, const std::vector<SidebarEntry>& entries) {
    GListModel* model = G_LIST_MODEL(store);
    const unsigned shownCount = g_list_model_get_n_items(model);
    const auto wanted = static_cast<unsigned>(entries.size());
    auto sameAt = [&](unsigned shown, unsigned entry) {
        const SidebarEntry& row = sidebarEntry(sidebarItemAt(model, shown));
        return row.kind == entries[entry].kind && row.id == entries[entry].id;
    };
    unsigned first = 0;
    while (first < shownCount && first < wanted && sameAt(first, first)) ++first;
    if (first == shownCount && first == wanted) return;
    unsigned last = 0;  // rows alike at the end, after `first`
    while (first + last < shownCount && first + last < wanted && sameAt(shownCount - 1 - last, wanted - 1 - last)) ++last;
    const unsigned shownEnd = shownCount - last;
    std::vector<gpointer> items;
    for (unsigned i = first; i < wanted - last; ++i) {
        gpointer item = nullptr;
        for (unsigned j = first; j < shownEnd && !item; ++j)
            if (sameAt(j, i)) item = g_object_ref(sidebarItemAt(model, j));
        items.push_back(item ? item : newSidebarItem(entries[i]));
    }
    g_list_store_splice(store, first, shownEnd - first, items.data(), static_cast<unsigned>(items.size()));
    for (gpointer item : items) g_object_unref(item);
}

std::vector<SidebarEntry> sectionEntries(const char* title, const std::vector<Note>& notes, const char* icon) {
    std::vector<SidebarEntry> entries;
    if (notes.empty()) return entries;
    entries.push_back({SidebarItemKind::header, title, title, "", ""});
    for (const auto& note : notes) entries.push_back({SidebarItemKind::noteLink, note.relativePath, note.name(), "", icon});
    return entries;
}

GListModel* childrenOf(gpointer element, gpointer) {
    GListStore* children = WELMORA_IS_SIDEBAR_ITEM(element) ? sidebarChildren(WELMORA_SIDEBAR_ITEM(element)) : nullptr;
    return children ? G_LIST_MODEL(g_object_ref(children)) : nullptr;
}

}  // namespace

std::optional<Note> FileTreeList::note(const std::optional<std::string>& id, const std::vector<FileNode>& nodes) {
    if (!id) return std::nullopt;
    for (const auto& node : nodes) {
        if (node.id == *id && node.note) return node.note;
        if (node.children) {
            if (auto found = note(id, *node.children)) return found;
        }
    }
    return std::nullopt;
}

FileTreeList::FileTreeList(const VaultSession& session, const NavigationStore& navigation, EditingSession& editing,
                           const RowMenuOpener* menus)
    : session_(session), navigation_(navigation), editing_(editing), menus_(menus) {
    const GType itemType = welmora_sidebar_item_get_type();
    root_ = g_list_store_new(itemType);
    tree_ = gtk_tree_list_model_new(G_LIST_MODEL(g_object_ref(root_)), FALSE, FALSE, childrenOf, nullptr, nullptr);
    pinned_ = g_list_store_new(itemType);
    recent_ = g_list_store_new(itemType);
    notesHeader_ = g_list_store_new(itemType);
    GListStore* sections = g_list_store_new(G_TYPE_LIST_MODEL);
    g_list_store_append(sections, pinned_);
    g_list_store_append(sections, recent_);
    g_list_store_append(sections, notesHeader_);
    g_list_store_append(sections, tree_);
    GtkFlattenListModel* flat = gtk_flatten_list_model_new(G_LIST_MODEL(sections));
    flat_ = flat;
    selection_ = gtk_single_selection_new(G_LIST_MODEL(flat));
    gtk_single_selection_set_autoselect(selection_, FALSE);
    gtk_single_selection_set_can_unselect(selection_, TRUE);
    gtk_single_selection_set_selected(selection_, GTK_INVALID_LIST_POSITION);

    GtkListItemFactory* factory =
        rowFactory([this](GtkListItem* listItem, gpointer element) { return makeRow(listItem, element); });
    // The list view owns the selection; the list keeps both until it goes itself.
    g_object_ref(selection_);
    listView_ = GTK_WIDGET(g_object_ref_sink(gtk_list_view_new(GTK_SELECTION_MODEL(selection_), factory)));
    gtk_widget_add_css_class(listView_, "navigation-sidebar");
    signals_.connect(selection_, "selection-changed", [this] { selectionChanged(); });
    signals_.connect<&FileTreeList::activated>(listView_, "activate", this);
    // A row to scroll to while the list was not on screen is scrolled to once it is.
    signals_.connect(listView_, "map", [this] {
        if (revealWanted_) revealAfterLayout(*revealWanted_);
    });
    signals_.connect(listView_, "unmap", [this] { stopWaitingForLayout(); });

    GtkWidget* scrolled = gtk_scrolled_window_new();
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), listView_);
    gtk_widget_set_vexpand(scrolled, TRUE);
    overlay_ = gtk_overlay_new();
    gtk_overlay_set_child(GTK_OVERLAY(overlay_), scrolled);
    empty_ = placeholderLabel("No notes");
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), empty_);

    updateTree();
    updateSections();
}

FileTreeList::~FileTreeList() {
    stopWaitingForLayout();
    for (GtkListItem* listItem : boundRows_) g_object_weak_unref(G_OBJECT(listItem), &FileTreeList::forgetRow, this);
    signals_.disconnectAll();
    g_object_unref(listView_);
    g_object_unref(selection_);
    g_object_unref(root_);
    g_object_unref(tree_);
    g_object_unref(pinned_);
    g_object_unref(recent_);
    g_object_unref(notesHeader_);
}

GtkWidget* FileTreeList::makeRow(GtkListItem* listItem, gpointer element) {
    WelmoraSidebarItem* item = sidebarItemOf(element);
    // Every row the list binds is remembered with the item it shows, so that one left showing
    // something else (or nothing) is made again once the models have settled (healRows).
    if (boundRows_.insert(listItem).second) g_object_weak_ref(G_OBJECT(listItem), &FileTreeList::forgetRow, this);
    g_object_set_data(G_OBJECT(listItem), kShownItemKey, item);
    if (!item) {
        // A tree row whose item has gone: the list binds it while the tree's model is being
        // replaced (another vault, a reload), before it lets go of it. It is bound empty, and
        // bound again to the row that stands there once the models have settled.
        gtk_list_item_set_selectable(listItem, FALSE);
        gtk_list_item_set_activatable(listItem, FALSE);
        if (!healIdle_.pending()) healIdle_.idle(G_PRIORITY_HIGH_IDLE, [this] { healRows(); });
        return nullptr;
    }
    const SidebarEntry& entry = sidebarEntry(item);
    const bool treeRow = entry.kind == SidebarItemKind::folder || entry.kind == SidebarItemKind::note;
    gtk_list_item_set_selectable(listItem, treeRow);
    gtk_list_item_set_activatable(listItem, treeRow);
    GtkWidget* row = nullptr;
    if (entry.kind == SidebarItemKind::header) {
        row = headerRow(entry.title);
    } else if (entry.kind == SidebarItemKind::noteLink) {
        row = noteLinkRow(entry, [this, id = entry.id] {
            if (const Vault* vault = session_.vault().get()) {
                if (const Note* note = vault->note(id)) editing_.select(*note);
            }
        });
    } else {
        // A tree row the list item shows already takes the new folder or note.
        GtkWidget* shown = gtk_list_item_get_child(listItem);
        if (showInTreeRow(shown, GTK_TREE_LIST_ROW(element), entry)) {
            setRowMenuItem(shown, item);
            return shown;
        }
        row = welmora::treeRow(GTK_TREE_LIST_ROW(element), entry);
    }
    if (entry.kind != SidebarItemKind::header) attachRowMenu(row, item, menus_);
    return row;
}

void FileTreeList::forgetRow(gpointer self, GObject* gone) {
    static_cast<FileTreeList*>(self)->boundRows_.erase(reinterpret_cast<GtkListItem*>(gone));
}

void FileTreeList::healRows() {
    // Rows bound while a model was being spliced may show another item than their list item
    // holds now, or nothing (a tree row that was on its way out); the list binds them again only
    // when their item changes, which it may never do. Each is made again from what it holds;
    // one that still holds a tree row on its way out is asked for again at its place.
    std::vector<unsigned> stale;
    for (GtkListItem* listItem : boundRows_) {
        gpointer element = gtk_list_item_get_item(listItem);
        if (!element) continue;  // not bound now
        WelmoraSidebarItem* item = sidebarItemOf(element);
        if (!item) {
            if (gtk_list_item_get_position(listItem) != GTK_INVALID_LIST_POSITION) stale.push_back(gtk_list_item_get_position(listItem));
            continue;
        }
        if (gtk_list_item_get_child(listItem) && g_object_get_data(G_OBJECT(listItem), kShownItemKey) == item) continue;
        showRow(listItem, element, makeRow(listItem, element));
    }
    if (stale.empty()) return;
    updating_ = true;
    for (unsigned position : stale) {
        if (position < g_list_model_get_n_items(G_LIST_MODEL(flat_))) g_list_model_items_changed(G_LIST_MODEL(flat_), position, 1, 1);
    }
    updating_ = false;
    if (selected_) highlight(*selected_, /*reveal=*/false);
}

void FileTreeList::updateTree() {
    const auto& nodes = session_.fileTree();
    // "No notes" only once a vault has been read: not while the first one is on its way.
    gtk_widget_set_visible(empty_, nodes.empty() && !(session_.openingFolder() && !session_.vault().get()));
    if (sameShape(root_, nodes)) return;
    updating_ = true;
    const auto expanded = expandedFolders();
    sync(root_, nodes);
    expandFolders(expanded);
    updating_ = false;
    if (selected_) highlight(*selected_, /*reveal=*/false);
    giveFocusWanted();
    healSoon();
}

void FileTreeList::healSoon() {
    healRows();
    // And once more when the list has laid out what the splices brought.
    if (!healIdle_.pending()) healIdle_.idle(G_PRIORITY_HIGH_IDLE, [this] { healRows(); });
}

void FileTreeList::focusWhenShown(std::string id) {
    focusWanted_ = std::move(id);
    focusPatience_ = 3;
}

void FileTreeList::giveFocusWanted() {
    if (!focusWanted_) return;
    if (--focusPatience_ < 0) {
        focusWanted_.reset();
        return;
    }
    // Its folders open and its row scrolled into view once the list has laid them out; the row's
    // widget is made in that layout, so the keyboard goes to it from an idle step after it.
    highlight(*focusWanted_, /*reveal=*/true);
    if (!positionOf(*focusWanted_)) return;
    if (!revealWanted_) focusRowWanted();
}

void FileTreeList::focusRowWanted() {
    if (!focusWanted_ || focusIdle_.pending()) return;
    focusIdle_.idle(G_PRIORITY_LOW, [this] {
        if (!focusWanted_) return;
        for (GtkWidget* row = gtk_widget_get_first_child(listView_); row; row = gtk_widget_get_next_sibling(row)) {
            GtkWidget* child = gtk_widget_get_first_child(row);
            WelmoraSidebarItem* item = child ? rowItemOf(child) : nullptr;
            if (!item || sidebarEntry(item).id != *focusWanted_) continue;
            if (sidebarEntry(item).kind != SidebarItemKind::note) continue;
            gtk_widget_grab_focus(row);
            focusWanted_.reset();
            break;
        }
    });
}

void FileTreeList::updateSections() {
    updating_ = true;
    const auto pinned = navigation_.pinnedNotes();
    const auto recent = navigation_.recentNotes();
    setSection(pinned_, sectionEntries("Pinned", pinned, "view-pin-symbolic"));
    setSection(recent_, sectionEntries("Recent", recent, "document-open-recent-symbolic"));
    std::vector<SidebarEntry> header;
    if (!pinned.empty() || !recent.empty()) header.push_back({SidebarItemKind::header, "Notes", "Notes", "", ""});
    setSection(notesHeader_, header);
    updating_ = false;
    healSoon();
}

void FileTreeList::followSelection() {
    const auto& note = editing_.selectedNote();
    if (!note) return;  // closing the note leaves the highlight where it was
    selected_ = note->relativePath;
    highlight(note->relativePath, /*reveal=*/true);
}

void FileTreeList::highlight(const std::string& id, bool reveal) {
    if (reveal) {
        // Every folder above the note is opened so its row can show.
        std::set<std::string> ancestors;
        for (std::size_t slash = id.find('/'); slash != std::string::npos; slash = id.find('/', slash + 1)) {
            ancestors.insert(id.substr(0, slash));
        }
        if (!ancestors.empty()) expandFolders(ancestors);
    }
    const auto position = positionOf(id);
    if (!position) return;
    if (gtk_single_selection_get_selected(selection_) != *position) {
        updating_ = true;
        gtk_single_selection_set_selected(selection_, *position);
        updating_ = false;
    }
    if (reveal) revealAfterLayout(id);
}

void FileTreeList::revealAfterLayout(std::string id) {
    // The list places a row by the heights of the rows above it, and knows only the heights of
    // rows it has laid out: rows just spliced in (a vault's whole tree at a start, a folder just
    // opened) count as no height at all until then. Scrolled now, a row far down the tree would
    // count as in view already, or the list would settle on rows it never sizes (an empty column
    // with one row half-way down, until the user scrolls). So the scroll waits for the next
    // layout, runs right after it, and the frame clock lays the list out again before that frame
    // is drawn: the first frame shows the row in view.
    revealWanted_ = std::move(id);
    if (layoutHandler_) return;
    GdkFrameClock* clock = gtk_widget_get_frame_clock(listView_);
    if (!clock) return;  // not on screen: the list's "map" asks again
    layoutClock_ = GDK_FRAME_CLOCK(g_object_ref(clock));
    layoutHandler_ = g_signal_connect_after(clock, "layout", G_CALLBACK(&FileTreeList::revealLaidOut), this);
    gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_LAYOUT);
}

void FileTreeList::revealLaidOut(GdkFrameClock*, gpointer data) {
    auto* self = static_cast<FileTreeList*>(data);
    self->stopWaitingForLayout();
    const auto id = std::exchange(self->revealWanted_, std::nullopt);
    if (!id) return;
    if (const auto position = self->positionOf(*id))
        gtk_widget_activate_action(self->listView_, "list.scroll-to-item", "u", *position);
    self->focusRowWanted();
}

void FileTreeList::stopWaitingForLayout() {
    if (!layoutHandler_) return;
    g_signal_handler_disconnect(layoutClock_, layoutHandler_);
    g_object_unref(layoutClock_);
    layoutClock_ = nullptr;
    layoutHandler_ = 0;
}

void FileTreeList::selectionChanged() {
    if (updating_) return;
    WelmoraSidebarItem* item = sidebarItemOf(gtk_single_selection_get_selected_item(selection_));
    if (!item) return;
    const SidebarEntry& entry = sidebarEntry(item);
    if (selected_ == entry.id) return;
    selected_ = entry.id;
    // A folder row is highlighted only; it never changes the open note.
    if (auto found = note(entry.id, session_.fileTree())) editing_.select(*found);
}

void FileTreeList::activated(GtkListView*, unsigned position) {
    gpointer element = g_list_model_get_item(G_LIST_MODEL(selection_), position);
    if (!element) return;
    if (GTK_IS_TREE_LIST_ROW(element) && gtk_tree_list_row_is_expandable(GTK_TREE_LIST_ROW(element))) {
        GtkTreeListRow* row = GTK_TREE_LIST_ROW(element);
        gtk_tree_list_row_set_expanded(row, !gtk_tree_list_row_get_expanded(row));
    }
    g_object_unref(element);
}

std::set<std::string> FileTreeList::expandedFolders() const {
    std::set<std::string> ids;
    const unsigned count = g_list_model_get_n_items(G_LIST_MODEL(tree_));
    for (unsigned i = 0; i < count; ++i) {
        GtkTreeListRow* row = gtk_tree_list_model_get_row(tree_, i);
        if (!row) continue;
        WelmoraSidebarItem* item = sidebarItemOf(row);
        if (item && gtk_tree_list_row_get_expanded(row)) ids.insert(sidebarEntry(item).id);
        g_object_unref(row);
    }
    return ids;
}

void FileTreeList::expandFolders(const std::set<std::string>& ids) {
    // Rows opened here insert their children right after themselves, so deeper folders of the
    // set are met later in the same walk.
    for (unsigned i = 0; i < g_list_model_get_n_items(G_LIST_MODEL(tree_)); ++i) {
        GtkTreeListRow* row = gtk_tree_list_model_get_row(tree_, i);
        if (!row) continue;
        WelmoraSidebarItem* item = sidebarItemOf(row);
        if (item && gtk_tree_list_row_is_expandable(row) && !gtk_tree_list_row_get_expanded(row) &&
            ids.count(sidebarEntry(item).id)) {
            gtk_tree_list_row_set_expanded(row, TRUE);
        }
        g_object_unref(row);
    }
}

unsigned FileTreeList::treeOffset() const {
    return g_list_model_get_n_items(G_LIST_MODEL(pinned_)) + g_list_model_get_n_items(G_LIST_MODEL(recent_)) +
           g_list_model_get_n_items(G_LIST_MODEL(notesHeader_));
}

std::optional<unsigned> FileTreeList::positionOf(const std::string& id) const {
    // Down the folders above it, each found in its level by its path: only the rows on the way
    // are asked of the tree, not every row above it (tens of thousands with a few folders open).
    GListModel* level = G_LIST_MODEL(root_);
    GtkTreeListRow* row = nullptr;
    for (std::size_t end = id.find('/');; end = id.find('/', end + 1)) {
        const std::string_view wanted = std::string_view(id).substr(0, end);
        const unsigned count = g_list_model_get_n_items(level);
        unsigned index = 0;
        while (index < count && sidebarEntry(sidebarItemAt(level, index)).id != wanted) ++index;
        GtkTreeListRow* next = nullptr;
        if (index < count) next = row ? gtk_tree_list_row_get_child_row(row, index) : gtk_tree_list_model_get_child_row(tree_, index);
        if (row) g_object_unref(row);
        row = next;  // none when it is not in the tree or a folder above it is closed
        if (!row) return std::nullopt;
        if (end == std::string::npos) break;
        GListStore* children = sidebarChildren(sidebarItemAt(level, index));
        if (!children) {
            g_object_unref(row);
            return std::nullopt;
        }
        level = G_LIST_MODEL(children);
    }
    const unsigned position = gtk_tree_list_row_get_position(row);
    g_object_unref(row);
    return treeOffset() + position;
}

}  // namespace welmora
