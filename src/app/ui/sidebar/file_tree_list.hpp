#pragma once
// The sidebar's file list: the "Pinned" and "Recent" sections, the "Notes" header and the
// vault's folder tree, in one virtualized list view over a flattened model. Only tree rows are
// selectable; selecting a note row opens the note, and the open note is highlighted in the tree.
// A reload updates the tree in place by id, so expanded folders and the highlight survive it.
// Every row shown shows its item: one the list bound while a model was being spliced is made
// again once the models have settled.
#include "app/model/editing_session.hpp"
#include "app/model/navigation_store.hpp"
#include "app/model/vault_session.hpp"
#include "app/ui/sidebar/sidebar_rows.hpp"
#include "app/ui/view_binding.hpp"

#include <optional>
#include <set>
#include <unordered_set>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkListView GtkListView;
typedef struct _GtkSingleSelection GtkSingleSelection;
typedef struct _GtkTreeListModel GtkTreeListModel;
typedef struct _GtkFlattenListModel GtkFlattenListModel;
typedef struct _GtkListItem GtkListItem;
typedef struct _GObject GObject;
typedef struct _GListStore GListStore;
typedef struct _GdkFrameClock GdkFrameClock;

namespace welmora {

class FileTreeList {
public:
    // What the list shows: the vault's tree, the pinned and recent notes and the open note, which
    // it also selects. `menus` opens the rows' context menus; all must outlive the list.
    FileTreeList(const VaultSession& session, const NavigationStore& navigation, EditingSession& editing,
                 const RowMenuOpener* menus);
    ~FileTreeList();
    FileTreeList(const FileTreeList&) = delete;
    FileTreeList& operator=(const FileTreeList&) = delete;

    // The list with "No notes" over it while the tree is empty.
    GtkWidget* widget() const { return overlay_; }
    GtkWidget* listView() const { return listView_; }
    GtkWidget* emptyLabel() const { return empty_; }

    // The model's tree changed: updates the tree in place.
    void updateTree();
    // The pinned or recent notes or the selection changed: rebuilds the sections that differ.
    void updateSections();
    // The selected note changed: highlights its tree row, expanding the folders above it.
    void followSelection();
    // A note is being moved from one of the list's rows to `id`: once the tree shows it there,
    // its row takes the keyboard, as the row it came from had it (otherwise the keyboard would
    // sit on whatever row took the moved one's place, and the next command act on that note).
    void focusWhenShown(std::string id);

    // The note of the tree node with `id`, searched depth first; none for an absent id, a
    // folder or no match.
    static std::optional<Note> note(const std::optional<std::string>& id, const std::vector<FileNode>& nodes);

private:
    GtkWidget* makeRow(GtkListItem* listItem, gpointer element);
    void selectionChanged();
    void activated(GtkListView* list, unsigned position);
    std::set<std::string> expandedFolders() const;
    void expandFolders(const std::set<std::string>& ids);
    // The position of the tree row with `id` in the whole list; none when it is not shown.
    std::optional<unsigned> positionOf(const std::string& id) const;
    unsigned treeOffset() const;
    void highlight(const std::string& id, bool reveal);
    // Scrolls the row of `id` into view once the list has laid out what it shows now (see
    // revealLaidOut).
    void revealAfterLayout(std::string id);
    static void revealLaidOut(GdkFrameClock* clock, gpointer self);
    void stopWaitingForLayout();

    // Makes again every bound row that shows another item than its list item holds, or none
    // (rows bound while a model was being spliced); now and once more when the main loop is idle.
    void healRows();
    void healSoon();
    static void forgetRow(gpointer self, GObject* gone);

    const VaultSession& session_;
    const NavigationStore& navigation_;
    EditingSession& editing_;
    const RowMenuOpener* menus_;
    GListStore* root_ = nullptr;     // the top level of the tree
    GtkTreeListModel* tree_ = nullptr;
    GListStore* pinned_ = nullptr;   // "Pinned" and its rows, or nothing
    GListStore* recent_ = nullptr;   // "Recent" and its rows, or nothing
    GListStore* notesHeader_ = nullptr;
    GtkSingleSelection* selection_ = nullptr;  // owned by the list view
    GtkFlattenListModel* flat_ = nullptr;      // owned by the selection
    // The list items bound (until they go), and the idle step that heals their rows.
    std::unordered_set<GtkListItem*> boundRows_;
    ViewSource healIdle_;
    GtkWidget* listView_ = nullptr;
    GtkWidget* overlay_ = nullptr;
    GtkWidget* empty_ = nullptr;
    std::optional<std::string> selected_;  // the highlighted tree row, as last chosen by the user or the open note
    // The row to give the keyboard once the tree shows it, and how many more tree updates may
    // come before it is given up.
    std::optional<std::string> focusWanted_;
    int focusPatience_ = 0;
    ViewSource focusIdle_;
    void giveFocusWanted();
    void focusRowWanted();
    // The row to scroll into view after the list's next layout, and the frame clock whose layout
    // it waits for.
    std::optional<std::string> revealWanted_;
    GdkFrameClock* layoutClock_ = nullptr;
    gulong layoutHandler_ = 0;
    bool updating_ = false;
    ViewSignals signals_;
};

}  // namespace welmora
