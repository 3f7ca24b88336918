#pragma once
// The main window's frame: the header bar with the application's commands, the title and
// subtitle, the edited mark, the three body columns (sidebar | detail | inspector) and compose
// mode. Their static layout is main_window.ui; the frame adds what depends on data.
//
// Every command is a window action ("win.<name>"); the header bar's buttons and menus activate
// them. The actions and the one function that sets their enabled states after each model change
// (`refreshActions`) live in window_frame_actions.cpp, so an accelerator works exactly while its
// button is present and enabled; the accelerators are the table of accelerators.hpp.
#include "app/model/app_model.hpp"
#include "app/ui/frame_services.hpp"
#include "app/ui/view_binding.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _GtkApplication GtkApplication;
typedef struct _GMenu GMenu;
typedef struct _AdwFlap AdwFlap;
typedef struct _AdwToast AdwToast;

namespace welmora {

// The window subtitle: "" without a vault, else the vault's name, " · " and the status (the
// separator also when the status is empty).
std::string windowSubtitle(const std::optional<std::string>& vaultName, const std::string& status);
// The title shown in the header bar: the selected note's name, else "Welmora".
std::string windowTitle(const AppModel& model);
// The font size after a step of `delta`, kept within 12 to 24.
double bumpedFontSize(double current, double delta);

class DetailColumn;
class EditorView;
class Layout;
class WindowSheets;

// Below this width the window folds: the sidebar and the inspector open over the note instead of
// beside it, and the header bar's less used commands move into its main menu.
inline constexpr int kFoldBelowWidth = 900;
// The inspector's width when it first shows beside the note, and folded over it; beside the note
// its divider keeps it within kInspectorMinimumWidth and 420.
inline constexpr int kInspectorWidth = 280;
inline constexpr int kInspectorMinimumWidth = 220;
// How long a message's toast shows at least before a newer message replaces it: longer than
// libadwaita takes to bring a toast in (0.3 s, 0.5 s when it replaces another). libadwaita 1.2
// frees a toast whose hiding (0.3 s) ends before its coming in, which then ends on freed memory
// (a crash in a burst of messages, as agents' writes failing for want of descriptors bring). A
// message sooner than that waits, and only the newest of those that wait is shown.
inline constexpr std::chrono::milliseconds kToastSettleTime{1000};

class WindowFrame {
public:
    // Builds the frame into `window` (an AdwApplicationWindow of `app`), around `reader` (the
    // reader's widget, which goes into the detail column). The frame is the window's view: it
    // goes with the window. `editor`, when given, is the note column's editor, its first page
    // already loading (DetailColumn::startEditor).
    static WindowFrame* install(GtkWindow* window, AppModel& model, GtkWidget* reader, FrameServices services,
                                std::unique_ptr<EditorView> editor = nullptr);
    // The frame of a window made by install(); null for another window, or once it was destroyed.
    static WindowFrame* of(GtkWindow* window);
    // The window.
    GtkWidget* root() const;

    ~WindowFrame();
    WindowFrame(const WindowFrame&) = delete;
    WindowFrame& operator=(const WindowFrame&) = delete;

    // Sets every action's enabled state and the header bar from the model and the frame's flags.
    void refresh();

    bool compose() const { return compose_; }
    bool sidebarShown() const { return showSidebar_; }
    // Whether the window is folded (narrower than kFoldBelowWidth).
    bool folded() const { return folded_; }
    // The overlays holding the sidebar and the inspector while folded (AdwFlap).
    GtkWidget* sidebarFlap() const { return sidebarFlap_; }
    GtkWidget* inspectorFlap() const { return inspectorFlap_; }
    GtkWidget* primaryMenuButton() const { return primaryButton_; }
    GtkWidget* headerBar() const { return header_; }
    GtkWidget* titleWidget() const { return title_; }
    GtkWidget* saveButton() const { return saveButton_; }
    GtkWidget* sidebarColumn() const { return sidebar_; }
    GtkWidget* inspectorColumn() const { return inspector_; }
    GtkWidget* exportButton() const { return exportButton_; }
    DetailColumn& detail() const { return *detail_; }
    // The overlay the model's messages show in, as toasts.
    GtkWidget* toastOverlay() const { return toasts_; }
    // The toast of the message shown; null when none shows.
    AdwToast* shownToast() const { return toast_; }
    WindowSheets& sheets() const { return *sheets_; }

    // The chooser of "Open Vault".
    void openVaultPanel();
    // Opens `folder` (or a note, in its folder) as the vault, as "Open Vault" does once a folder
    // is chosen: a folder as wide as the file system's root or the home folder is confirmed first.
    void openFolder(const std::filesystem::path& folder);
    // The save chooser of one export format ("pdf", "html", "docx", "epub").
    void runExport(const std::string& format);
    void toggleCompose();
    // Asks pandoc's availability again (each time the export menu opens).
    void updatePandoc();
    // Folds or unfolds the window (at each change of its width across kFoldBelowWidth).
    void setFolded(bool folded);

private:
    // The window actions' callbacks (window_frame_actions.cpp).
    struct Actions;

    WindowFrame(GtkWindow* window, AppModel& model, GtkWidget* reader, FrameServices services,
                std::unique_ptr<EditorView> editor);
    // Adds the window actions (window_frame_actions.cpp).
    void buildActions();
    // Sets every window action's enabled state and state (window_frame_actions.cpp).
    void refreshActions();
    // Takes the header bar's and the body's widgets from the window's layout and adds what is
    // dynamic: the columns' views, the tooltips naming accelerators, the menu buttons' names.
    void buildHeader(const Layout& layout);
    void buildBody(const Layout& layout, GtkWidget* reader, std::unique_ptr<EditorView> editor);
    // The window's, the panes' and the overlays' signals.
    gboolean closeRequested(GtkWindow* window);
    // The toolkit's list of windows changed: when this window left it, it is being destroyed.
    void toplevelsChanged(GListModel* toplevels, guint position, guint removed, guint added);
    // The window is on its way out: its widgets go before it (and this frame with it), so the
    // frame stops following the model and touches none of them again.
    void leave();
    void realized(GtkWidget* window);
    void laidOut(GdkSurface* surface, int width, int height);
    void sidebarDividerMoved(GtkPaned* paned, GParamSpec* property);
    void innerPanesSized(GtkPaned* paned, GParamSpec* property);
    void inspectorDividerMoved(GtkPaned* paned, GParamSpec* property);
    void overlayRevealed(AdwFlap* flap, GParamSpec* property);
    void noTooltipWhileOpen(GtkWidget* menuButton);
    // Another note is selected.
    void noteShown();
    void setAppearanceFontSize(double delta);
    void setTheme(const std::string& theme);
    // The close request: saves unsaved text first; false keeps the window open.
    bool mayClose();
    // Shows the model's message as a toast (and lets the last one go); a status that is no
    // message lets any toast go. A toast shown for less than kToastSettleTime stays until then.
    void showMessage();
    // Opens the recovery file the message shown names (its toast's button).
    void openRecoveredText();

    GtkWindow* window_;
    AppModel& model_;
    FrameServices services_;
    bool compose_ = false;
    bool showInspector_ = true;
    bool showSidebar_ = true;
    bool pandoc_ = false;
    bool closingConfirmed_ = false;
    bool leaving_ = false;  // the window is being destroyed (see leave)
    // The note the window last showed, so that a note chosen while folded closes the sidebar.
    std::optional<std::string> shownNote_;
    bool folded_ = false;
    // The inspector was placed at its starting width since the panes last took it in.
    bool inspectorPlaced_ = false;

    GtkWidget* header_ = nullptr;
    GtkWidget* title_ = nullptr;
    GtkWidget* saveButton_ = nullptr;
    GtkWidget* exportButton_ = nullptr;
    GtkWidget* composeButton_ = nullptr;
    GtkWidget* sidebar_ = nullptr;
    GtkWidget* inspector_ = nullptr;
    GtkWidget* outer_ = nullptr;  // sidebar | inner, while unfolded
    GtkWidget* inner_ = nullptr;  // detail | inspector, while unfolded
    GtkWidget* sidebarFlap_ = nullptr;
    GtkWidget* inspectorFlap_ = nullptr;
    GtkWidget* primaryButton_ = nullptr;
    GMenu* foldedCommands_ = nullptr;           // the main menu's section of the folded header's commands
    GMenu* exportMenu_ = nullptr;               // also a submenu of that section while folded
    GMenu* appearanceMenu_ = nullptr;           // likewise
    std::vector<GtkWidget*> lessUsedButtons_;   // hidden from the header bar while folded
    GtkWidget* contentBin_ = nullptr;           // the window's content, in a shrink bin
    GtkWidget* toasts_ = nullptr;               // the toast overlay over the body
    AdwToast* toast_ = nullptr;                 // the toast shown (weak: the overlay owns it)
    std::uint64_t toastMessage_ = 0;            // the number of its message
    std::chrono::steady_clock::time_point toastShownAt_{};
    ViewSource toastWait_;                      // a newer message waits for the toast to settle
    ViewSource toastDismissed_;                 // the model hears of a dismissal after libadwaita
    int foldedMinimum_ = 0;                     // the content's minimum width folded
    DetailColumn* detail_ = nullptr;  // owned by its widget
    std::unique_ptr<WindowSheets> sheets_;
    // The stores the frame shows: the vault and the one being opened, the open note, the
    // appearance, new notes; and the model for its status line.
    Subscription sessionSubscription_;
    Subscription editingSubscription_;
    Subscription appearanceSubscription_;
    Subscription notesSubscription_;
    Subscription statusSubscription_;
    ViewSignals signals_;
};

}  // namespace welmora
