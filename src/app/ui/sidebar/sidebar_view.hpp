#pragma once
// The left column: search field, files/tags switch, pinned and recent notes, the folder tree, search results and tag lists.
#include "app/model/app_model.hpp"
#include "app/ui/frame_services.hpp"
#include "app/ui/sidebar/sidebar_rows.hpp"
#include "app/ui/view_binding.hpp"
#include "app/ui/web/uri_launcher.hpp"

#include <memory>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _GListStore GListStore;
typedef struct _GSimpleActionGroup GSimpleActionGroup;
typedef struct _GSimpleAction GSimpleAction;
typedef struct _GVariant GVariant;

namespace welmora {

class FileTreeList;

// Which list shows when no tag is active and nothing is searched.
enum class SidebarMode { files, tags };
// The list the column shows.
enum class SidebarContent { tagNotes, searchResults, fileTree, tagList };

// The first that applies: the active tag's notes, the search results, the file tree (Files
// mode), the tag list (Tags mode).
SidebarContent sidebarContent(bool hasActiveTag, bool isSearching, SidebarMode mode);

// The sidebar's ties to the desktop; tests replace them.
struct SidebarServices {
    // Opens a folder's file:// address when "Show in Files" finds no file manager.
    UriLauncher openFolder = defaultUriLauncher();
};

class SidebarView {
public:
    SidebarView(AppModel& model, SidebarServices services);
    ~SidebarView();
    SidebarView(const SidebarView&) = delete;
    SidebarView& operator=(const SidebarView&) = delete;

    // The view of a widget made by makeSidebarView; null for another widget.
    static SidebarView* of(GtkWidget* widget);

    GtkWidget* root() const { return root_; }
    SidebarMode mode() const { return mode_; }
    SidebarContent content() const;
    GtkWidget* searchEntry() const { return entry_; }
    GtkWidget* modeSwitch() const { return switch_; }
    GtkWidget* filesToggle() const { return filesToggle_; }
    GtkWidget* tagsToggle() const { return tagsToggle_; }
    // The page of the list shown now.
    GtkWidget* shownPage() const;
    GtkWidget* tagNotesHeader() const { return tagHeader_; }
    FileTreeList& files() const { return *files_; }
    // The context menu of the rows; shown while a row's menu is open.
    GtkWidget* rowMenu() const { return menu_; }

private:
    GtkWidget* buildSearchPage();
    GtkWidget* buildTagsPage();
    GtkWidget* buildTagNotesPage();
    void installActions();
    // The rows' menu actions ("sidebar.<name>"), told apart by their names.
    void rowAction(GSimpleAction* action, GVariant* parameter);
    void sessionChanged(VaultSession::Change change);
    void editingChanged(EditingSession::Change change);
    void listChanged(NavigationStore::Change change);
    void setMode(SidebarMode mode);
    void showContent();
    void refreshSearchResults();
    void refreshTags();
    void refreshTagNotes();
    void openRowMenu(GtkWidget* row, double x, double y, const SidebarEntry& entry);
    const Note* noteOf(const std::string& id) const;

    AppModel& model_;
    NavigationStore& lists_;
    SidebarServices services_;
    SidebarMode mode_ = SidebarMode::files;
    RowMenuOpener menuOpener_;
    std::unique_ptr<FileTreeList> files_;
    GtkWidget* root_ = nullptr;
    GtkWidget* entry_ = nullptr;
    GtkWidget* switch_ = nullptr;
    GtkWidget* filesToggle_ = nullptr;
    GtkWidget* tagsToggle_ = nullptr;
    GtkWidget* stack_ = nullptr;
    GtkWidget* menu_ = nullptr;
    // The row whose menu is open: the keyboard goes back to it when the menu closes. A weak
    // reference, as the list may recycle or drop the row meanwhile.
    GWeakRef menuRow_;
    GWeakRef menuFocus_;  // the widget that had the keyboard when the menu opened
    GListStore* hits_ = nullptr;
    GtkWidget* noHits_ = nullptr;
    GListStore* tags_ = nullptr;
    GtkWidget* noTags_ = nullptr;
    GListStore* tagNotes_ = nullptr;
    GtkWidget* noTagNotes_ = nullptr;
    GtkWidget* tagHeader_ = nullptr;
    GtkWidget* tagHeaderLabel_ = nullptr;
    GSimpleActionGroup* actions_ = nullptr;
    ViewSignals signals_;
    Subscription sessionSubscription_;
    Subscription editingSubscription_;
    Subscription listsSubscription_;
};

// The column's widget; it lives as long as that widget. `window` is the main window.
GtkWidget* makeSidebarView(AppModel& model, GtkWindow* window, const FrameServices& services);
GtkWidget* makeSidebarView(AppModel& model, SidebarServices services);

}  // namespace welmora
