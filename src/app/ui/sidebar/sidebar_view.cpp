/*
 * SidebarView builds the sidebar from a UI layout: a search entry, a files/tags switch and a stack
 * of four pages (notes of the active tag, search hits, the file tree kept by FileTreeList, the tag
 * list). Three list stores of sidebar items back the pages other than the tree; the refresh
 * functions rebuild their entries from the navigation store and replace a store's contents only
 * when something a row shows has changed. Subscriptions to the vault session, the editing session
 * and the navigation store drive those refreshes and the choice of page, made by sidebarContent.
 * All row menus share one popover parented to the root, filled by openRowMenu; its items fire the
 * "sidebar" action group, which rowAction hands on to the model.
 */
#include "app/ui/sidebar/sidebar_view.hpp"

#include "app/ui/sidebar/file_tree_list.hpp"
#include "app/ui/sidebar/show_in_files.hpp"
#include "app/ui/sidebar/sidebar_menus.hpp"
#include "app/ui/ui_resources.hpp"
#include "kit/markdown/search_snippet.hpp"
#include "kit/vault/vault.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>

namespace welmora {

namespace {


// Replaces the store's items when any differs from `entries` in what a row shows.
void replaceIfDifferent(GListStore* store, const std::vector<SidebarEntry>& entries) {
    // The icon is not compared, so entries that differ only in their icon leave the store as it
    // is.
    GListModel* model = G_LIST_MODEL(store);
    bool same = g_list_model_get_n_items(model) == entries.size();
    for (unsigned i = 0; same && i < entries.size(); ++i) {
        const SidebarEntry& shown = sidebarEntry(sidebarItemAt(model, i));
        same = shown.kind == entries[i].kind && shown.id == entries[i].id && shown.title == entries[i].title &&
               shown.detail == entries[i].detail;
    }
    // Returning early keeps the existing items, so the list's rows stay bound to the same elements
    // and are not made again.
    if (same) return;
    std::vector<gpointer> items;
    for (const auto& entry : entries) items.push_back(newSidebarItem(entry));
    // One splice removes every old item and inserts the new ones in a single change; the store
    // holds its own references, so the creation references are dropped after it.
    g_list_store_splice(store, 0, g_list_model_get_n_items(model), items.data(), static_cast<unsigned>(items.size()));
    for (gpointer item : items) g_object_unref(item);
}

// A list view without selection over `store`, scrolled, with `placeholder` above it for the
// empty list.
GtkWidget* listPage(GListStore* store, GtkListItemFactory* factory, GtkWidget* placeholder) {
    // The selection model and list view take over the references they are given, so the store gets
    // an extra reference for the view and the caller's stays with the caller.
    GtkNoSelection* selection = gtk_no_selection_new(G_LIST_MODEL(g_object_ref(store)));
    GtkWidget* list = gtk_list_view_new(GTK_SELECTION_MODEL(selection), factory);
    gtk_widget_add_css_class(list, "navigation-sidebar");
    GtkWidget* scrolled = gtk_scrolled_window_new();
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), list);
    gtk_widget_set_vexpand(scrolled, TRUE);
    // The placeholder goes in first and the scrolled list right after it; showPlaceholder finds
    // the list as the placeholder's next sibling.
    GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // The empty list's text stands where its first row would.
    gtk_widget_set_halign(placeholder, GTK_ALIGN_START);
    gtk_widget_set_valign(placeholder, GTK_ALIGN_START);
    gtk_widget_set_vexpand(placeholder, FALSE);
    gtk_widget_set_margin_start(placeholder, 14);
    gtk_widget_set_margin_top(placeholder, 10);
    gtk_box_append(GTK_BOX(page), placeholder);
    gtk_box_append(GTK_BOX(page), scrolled);
    return page;
}

// Exactly one of the two shows: the placeholder for an empty store, the scrolled list otherwise.
void showPlaceholder(GListStore* store, GtkWidget* placeholder) {
    const bool empty = g_list_model_get_n_items(G_LIST_MODEL(store)) == 0;
    gtk_widget_set_visible(placeholder, empty);
    gtk_widget_set_visible(gtk_widget_get_next_sibling(placeholder), !empty);
}

// These names must match the ones the constructor gives the stack's pages; a value outside the
// enum falls back to the file tree.
const char* pageName(SidebarContent content) {
    switch (content) {
        case SidebarContent::tagNotes: return "tag-notes";
        case SidebarContent::searchResults: return "search";
        case SidebarContent::fileTree: return "files";
        case SidebarContent::tagList: return "tags";
    }
    return "files";
}

std::string paramString(GVariant* parameter) { return g_variant_get_string(parameter, nullptr); }

}  // namespace

// Precedence: an active tag wins over a search, which wins over the mode. With both a tag and a
// query set, the tag's notes show.
SidebarContent sidebarContent(bool hasActiveTag, bool isSearching, SidebarMode mode) {
    if (hasActiveTag) return SidebarContent::tagNotes;
    if (isSearching) return SidebarContent::searchResults;
    return mode == SidebarMode::files ? SidebarContent::fileTree : SidebarContent::tagList;
}

// Order matters here: the stores must exist before the build functions hand them to listPage, and
// menuOpener_ must be set before its address goes to FileTreeList and to the rows.
SidebarView::SidebarView(AppModel& model, SidebarServices services)
    : model_(model), lists_(model.navigation()), services_(std::move(services)) {
    menuOpener_ = [this](GtkWidget* row, double x, double y, const SidebarEntry& entry) { openRowMenu(row, x, y, entry); };
    const GType itemType = welmora_sidebar_item_get_type();
    hits_ = g_list_store_new(itemType);
    tags_ = g_list_store_new(itemType);
    tagNotes_ = g_list_store_new(itemType);

    Layout layout("sidebar/sidebar_view.ui");
    root_ = layout.takeRoot("root");
    entry_ = layout.widget("search");
    switch_ = layout.widget("mode-switch");
    filesToggle_ = layout.widget("files-toggle");
    tagsToggle_ = layout.widget("tags-toggle");
    stack_ = layout.widget("pages");
    tagHeader_ = layout.takeRoot("tag-header");
    tagHeaderLabel_ = layout.widget("tag-header-label");

    // The text is set before the "changed" handler is connected, so the stored query does not
    // start a search at startup.
    gtk_editable_set_text(GTK_EDITABLE(entry_), lists_.searchQuery().c_str());
    // Every later change searches at once, typed, pasted, deleted or cleared.
    signals_.connect(entry_, "changed", [this] {
        lists_.setSearchQuery(gtk_editable_get_text(GTK_EDITABLE(entry_)));
        lists_.runSearch();
    });
    // Only the files toggle is watched; when it turns inactive, the mode becomes tags.
    signals_.connect(filesToggle_, "toggled", [this] {
        setMode(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(filesToggle_)) ? SidebarMode::files : SidebarMode::tags);
    });
    // Back to the previous list: the query and the switch stay as they are.
    signals_.connect(tagHeader_, "clicked", [this] { lists_.clearActiveTag(); });

    // FileTreeList is given the address of menuOpener_, a member of this view; the destructor
    // resets files_ before the view's members go.
    files_ = std::make_unique<FileTreeList>(model_.session(), model_.navigation(), model_.editing(), &menuOpener_);
    gtk_stack_add_named(GTK_STACK(stack_), buildTagNotesPage(), pageName(SidebarContent::tagNotes));
    gtk_stack_add_named(GTK_STACK(stack_), buildSearchPage(), pageName(SidebarContent::searchResults));
    gtk_stack_add_named(GTK_STACK(stack_), files_->widget(), pageName(SidebarContent::fileTree));
    gtk_stack_add_named(GTK_STACK(stack_), buildTagsPage(), pageName(SidebarContent::tagList));

    // One popover serves every row; openRowMenu gives it a new model each time it opens.
    menu_ = gtk_popover_menu_new_from_model(nullptr);
    gtk_popover_set_has_arrow(GTK_POPOVER(menu_), FALSE);
    gtk_widget_set_halign(menu_, GTK_ALIGN_START);
    gtk_widget_set_parent(menu_, root_);
    // The menu shows only when a row asks for it.
    gtk_widget_set_visible(menu_, FALSE);
    // Weak references, so that a row or focus widget destroyed while the menu is open reads as
    // null in the "closed" handler.
    g_weak_ref_init(&menuRow_, nullptr);
    g_weak_ref_init(&menuFocus_, nullptr);
    // Closed (by Escape, a click elsewhere or a chosen item), the menu hands the keyboard back to
    // its row, not to the pane around the sidebar. An item that opened a sheet or a dialog keeps
    // the keyboard there, as that is another window.
    signals_.connect(menu_, "closed", [this] {
        GtkWidget* row = static_cast<GtkWidget*>(g_weak_ref_get(&menuRow_));
        g_weak_ref_set(&menuRow_, nullptr);
        GtkWidget* focused = static_cast<GtkWidget*>(g_weak_ref_get(&menuFocus_));
        g_weak_ref_set(&menuFocus_, nullptr);
        // A menu opened from the keyboard goes back to the widget of its row that had the
        // keyboard (the row itself, the list row around it or a control in it). A menu opened
        // with the pointer leaves the keyboard where it was.
        GtkWidget* target = nullptr;
        // The remembered focus qualifies when it is the row itself, a widget inside it, or a
        // widget around it such as the list row.
        if (row && focused && (focused == row || gtk_widget_is_ancestor(focused, row) || gtk_widget_is_ancestor(row, focused)))
            target = focused;
        // The focus is restored only to a widget still mapped inside the sidebar; otherwise it is
        // left where it is.
        if (target && gtk_widget_get_mapped(target) && gtk_widget_is_ancestor(target, root_)) gtk_widget_grab_focus(target);
        // g_weak_ref_get returned strong references, released here.
        if (focused) g_object_unref(focused);
        if (row) g_object_unref(row);
    });
    // Escape in the search field ends the search: the query and its results go.
    signals_.connect(entry_, "stop-search", [this] { gtk_editable_set_text(GTK_EDITABLE(entry_), ""); });
    // The actions are inserted on root_, where the popover parented to root_ and every row below
    // it look up "sidebar.*".
    installActions();
    attachRowMenuKeys(root_, &menuOpener_);

    // The pages are filled and one is chosen before the subscriptions start, so the first view
    // needs no change notification.
    refreshSearchResults();
    refreshTags();
    refreshTagNotes();
    showContent();
    sessionSubscription_ = model_.session().observe([this](VaultSession::Change change) { sessionChanged(change); });
    editingSubscription_ = model_.editing().observe([this](EditingSession::Change change) { editingChanged(change); });
    listsSubscription_ = lists_.observe([this](NavigationStore::Change change) { listChanged(change); });
}

// The weak references are cleared and the subscriptions cancelled before files_ and the stores are
// released, so no callback reaches a released member.
SidebarView::~SidebarView() {
    g_weak_ref_clear(&menuRow_);
    g_weak_ref_clear(&menuFocus_);
    sessionSubscription_.cancel();
    editingSubscription_.cancel();
    listsSubscription_.cancel();
    files_.reset();
    g_object_unref(hits_);
    g_object_unref(tags_);
    g_object_unref(tagNotes_);
    g_object_unref(actions_);
}

SidebarView* SidebarView::of(GtkWidget* widget) { return attachedView<SidebarView>(widget); }

GtkWidget* SidebarView::buildSearchPage() {
    noHits_ = placeholderLabel("No results");
    return listPage(hits_,
                    rowFactory([this](GtkListItem* listItem, gpointer element) {
                        // The list row does not activate; the button inside it handles clicks and
                        // keys.
                        gtk_list_item_set_activatable(listItem, FALSE);
                        const SidebarEntry& entry = sidebarEntry(sidebarItemOf(element));
                        // The hit is copied into the callback, so opening it does not depend on
                        // the item once it has left the store.
                        return hitRow(entry, [this, hit = SearchResult{entry.id, entry.title, entry.detail}](bool byKeyboard) {
                            lists_.openSearchResult(hit);
                            // Opened from the keyboard, the note is there to be typed in.
                            if (byKeyboard) gtk_widget_activate_action(root_, "win.focus-editor", nullptr);
                        });
                    }),
                    noHits_);
}

GtkWidget* SidebarView::buildTagsPage() {
    noTags_ = placeholderLabel("No tags");
    return listPage(tags_,
                    rowFactory([this](GtkListItem* listItem, gpointer element) {
                        gtk_list_item_set_activatable(listItem, FALSE);
                        const SidebarEntry& entry = sidebarEntry(sidebarItemOf(element));
                        // The tag is captured by value for the same reason.
                        return tagRow(entry, [this, tag = entry.id] { lists_.selectTag(tag); });
                    }),
                    noTags_);
}

GtkWidget* SidebarView::buildTagNotesPage() {
    GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_append(GTK_BOX(page), tagHeader_);

    noTagNotes_ = placeholderLabel("No notes");
    gtk_box_append(GTK_BOX(page), listPage(tagNotes_,
                                           rowFactory([this](GtkListItem* listItem, gpointer element) {
                                               gtk_list_item_set_activatable(listItem, FALSE);
                                               // attachRowMenu takes a reference to the item, so
                                               // the row's menu keeps working on this entry.
                                               WelmoraSidebarItem* item = sidebarItemOf(element);
                                               const SidebarEntry& entry = sidebarEntry(item);
                                               GtkWidget* row = noteLinkRow(entry, [this, id = entry.id] {
                                                   // The note is looked up by its path at click time;
                                                   // if it has left the vault, the click does nothing.
                                                   if (const Note* note = noteOf(id)) model_.editing().select(*note);
                                               });
                                               attachRowMenu(row, item, &menuOpener_);
                                               return row;
                                           }),
                                           noTagNotes_));
    return page;
}

void SidebarView::installActions() {
    actions_ = g_simple_action_group_new();
    // These names and parameter types must match the targets sidebar_menus.cpp gives the menu
    // items: "s" for a path, "(ss)" for note and folder.
    static const struct {
        const char* name;
        const char* type;
    } kRowActions[] = {{"toggle-pin", "s"}, {"rename", "s"},        {"duplicate", "s"}, {"move", "(ss)"},
                       {"show-in-files", "s"}, {"trash", "s"}, {"new-note", "s"}};
    for (const auto& row : kRowActions) {
        GSimpleAction* action = g_simple_action_new(row.name, G_VARIANT_TYPE(row.type));
        // A single handler serves every action and dispatches on the action's name.
        signals_.connect<&SidebarView::rowAction>(action, "activate", this);
        g_action_map_add_action(G_ACTION_MAP(actions_), G_ACTION(action));
        g_object_unref(action);
    }
    gtk_widget_insert_action_group(root_, "sidebar", G_ACTION_GROUP(actions_));
}

void SidebarView::rowAction(GSimpleAction* action, GVariant* parameter) {
    const std::string_view name = g_action_get_name(G_ACTION(action));
    // new-note carries a folder path rather than a note's, so it is handled before the note lookup
    // below.
    if (name == "new-note") {
        model_.notes().setNoteNameRequest(NoteNameRequest::create(paramString(parameter)));
        return;
    }
    if (name == "move") {
        const char* path = nullptr;
        const char* folder = nullptr;
        // The "&s" format borrows both strings from the parameter; they stay valid only for the
        // life of this call.
        g_variant_get(parameter, "(&s&s)", &path, &folder);
        if (const Note* note = noteOf(path)) {
            // The keyboard follows the note to its new row.
            const std::string target = std::string(folder).empty() ? note->url.filename().string()
                                                                   : std::string(folder) + "/" + note->url.filename().string();
            files_->focusWhenShown(target);
            model_.notes().moveNote(*note, folder);
        }
        return;
    }
    // A path that no longer names a note in the vault makes every other action a no-op.
    const Note* note = noteOf(paramString(parameter));
    if (!note) return;
    if (name == "toggle-pin") {
        lists_.togglePin(*note);
    } else if (name == "rename") {
        model_.notes().setNoteNameRequest(NoteNameRequest::rename(*note));
    } else if (name == "duplicate") {
        model_.notes().duplicateNote(*note);
    } else if (name == "show-in-files") {
        showInFiles(note->url, services_.openFolder);
    } else if (name == "trash") {
        model_.notes().deleteNote(*note);
    }
}

const Note* SidebarView::noteOf(const std::string& id) const {
    const Vault* vault = model_.vault();
    return vault ? vault->note(id) : nullptr;
}

// Folders get the new-note menu, tree notes the full menu and note links the short one; hits,
// tags, headers and notes missing from the vault get none, and nothing opens.
void SidebarView::openRowMenu(GtkWidget* row, double x, double y, const SidebarEntry& entry) {
    GMenuModel* menu = nullptr;
    const auto& pinned = lists_.pinnedPaths();
    // Pinned means an exact match of the entry's id among the pinned paths.
    const bool isPinned = std::find(pinned.begin(), pinned.end(), entry.id) != pinned.end();
    if (entry.kind == SidebarItemKind::folder) {
        menu = folderRowMenu(FileNode{entry.id, entry.title, std::nullopt, std::make_shared<const std::vector<FileNode>>()});
    } else if (const Note* note = noteOf(entry.id)) {
        if (entry.kind == SidebarItemKind::note) menu = noteRowMenu(*note, isPinned, model_.notes().folderPaths());
        if (entry.kind == SidebarItemKind::noteLink) menu = noteLinkRowMenu(*note, isPinned);
    }
    if (!menu) return;
    // The popover keeps its own reference to the model, so the local one is released.
    gtk_popover_menu_set_menu_model(GTK_POPOVER_MENU(menu_), menu);
    g_object_unref(menu);
    double rootX = x;
    double rootY = y;
    // The popover is parented to root_, so the row's point is converted to root_'s coordinates;
    // the 1×1 rectangle below truncates it, so 10.7 becomes 10.
    gtk_widget_translate_coordinates(row, root_, x, y, &rootX, &rootY);
    const GdkRectangle point{static_cast<int>(rootX), static_cast<int>(rootY), 1, 1};
    gtk_popover_set_pointing_to(GTK_POPOVER(menu_), &point);
    // The row and the current focus are remembered weakly for the "closed" handler, which hands
    // the keyboard back.
    g_weak_ref_set(&menuRow_, row);
    GtkRoot* window = gtk_widget_get_root(root_);
    g_weak_ref_set(&menuFocus_, window ? gtk_root_get_focus(window) : nullptr);
    gtk_popover_popup(GTK_POPOVER(menu_));
}

SidebarContent SidebarView::content() const {
    return sidebarContent(lists_.activeTag().has_value(), lists_.isSearching(), mode_);
}

GtkWidget* SidebarView::shownPage() const { return gtk_stack_get_visible_child(GTK_STACK(stack_)); }

// The mode only chooses between the file tree and the tag list; an active tag or a search still
// takes precedence.
void SidebarView::setMode(SidebarMode mode) {
    mode_ = mode;
    showContent();
}

void SidebarView::showContent() {
    // The switch shows only over the file tree or the tag list, and keeps its value while hidden.
    gtk_widget_set_visible(switch_, !lists_.isSearching() && !lists_.activeTag());
    gtk_stack_set_visible_child_name(GTK_STACK(stack_), pageName(content()));
}

// Every kind of session change refreshes the tree, its sections, the tags and the tag's notes
// alike.
void SidebarView::sessionChanged(VaultSession::Change) {
    // The vault, its tree or the folder being opened.
    files_->updateTree();
    files_->updateSections();
    refreshTags();
    refreshTagNotes();
}

void SidebarView::editingChanged(EditingSession::Change change) {
    // Only a change of the selected note concerns the sidebar.
    if (change != EditingSession::Change::selectedNote) return;
    files_->updateSections();
    files_->followSelection();
}

void SidebarView::listChanged(NavigationStore::Change change) {
    using Change = NavigationStore::Change;
    switch (change) {
        case Change::pinnedPaths:
        case Change::recentPaths:
            files_->updateSections();
            break;
        case Change::searchQuery:
            // The text is set only when it differs, so a query that came from this entry does not
            // set it again and rerun the search.
            if (lists_.searchQuery() != gtk_editable_get_text(GTK_EDITABLE(entry_))) {
                gtk_editable_set_text(GTK_EDITABLE(entry_), lists_.searchQuery().c_str());
            }
            showContent();
            break;
        case Change::searchResults:
            refreshSearchResults();
            break;
        case Change::activeTag:
            refreshTagNotes();
            showContent();
            break;
        // Other changes, such as a change of tag counts, are not acted on here.
        default:
            break;
    }
}

void SidebarView::refreshSearchResults() {
    std::vector<SidebarEntry> entries;
    for (const auto& hit : lists_.searchResults()) {
        // The snippet is reduced by snippetText to the text shown in the row; hits have no icon.
        entries.push_back({SidebarItemKind::hit, hit.relativePath, hit.title, MarkdownText::snippetText(hit.snippet), ""});
    }
    replaceIfDifferent(hits_, entries);
    showPlaceholder(hits_, noHits_);
}

void SidebarView::refreshTags() {
    std::vector<SidebarEntry> entries;
    for (const auto& count : lists_.tagCounts()) {
        // Example: tag "work" with a count of 3 gives id "work", title "#work" and detail "3",
        // which tagRow names "#work, 3".
        entries.push_back({SidebarItemKind::tag, count.tag, "#" + count.tag, std::to_string(count.count), ""});
    }
    replaceIfDifferent(tags_, entries);
    showPlaceholder(tags_, noTags_);
}

void SidebarView::refreshTagNotes() {
    const auto& tag = lists_.activeTag();
    // With no active tag the header reads "#"; its page is not the one shown then.
    gtk_label_set_text(GTK_LABEL(tagHeaderLabel_), ("#" + tag.value_or("")).c_str());
    // The way back is read with the tag it leaves.
    const std::string back = "Back from #" + tag.value_or("");
    gtk_accessible_update_property(GTK_ACCESSIBLE(tagHeader_), GTK_ACCESSIBLE_PROPERTY_LABEL, back.c_str(), -1);
    std::vector<SidebarEntry> entries;
    for (const auto& note : lists_.activeTagNotes()) {
        entries.push_back({SidebarItemKind::noteLink, note.relativePath, note.name(), "", "text-x-generic-symbolic"});
    }
    replaceIfDifferent(tagNotes_, entries);
    showPlaceholder(tagNotes_, noTagNotes_);
}

// The view is handed to attachView and its root widget returned; SidebarView::of finds the view
// again from that widget.
GtkWidget* makeSidebarView(AppModel& model, SidebarServices services) {
    return attachView(std::make_unique<SidebarView>(model, std::move(services)))->root();
}

// The window and the frame services are not used; the view gets empty SidebarServices, so its
// openFolder is left unset.
GtkWidget* makeSidebarView(AppModel& model, GtkWindow*, const FrameServices&) { return makeSidebarView(model, SidebarServices{}); }

}  // namespace welmora
