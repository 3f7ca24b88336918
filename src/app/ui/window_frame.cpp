#include "app/ui/window_frame.hpp"

#include "app/model/documents_folder.hpp"
#include "app/ui/accelerators.hpp"
#include "app/ui/detail_column.hpp"
#include "app/ui/inspector/inspector_view.hpp"
#include "app/ui/sheets/recovered_text_sheet.hpp"
#include "app/ui/shrink_bin.hpp"
#include "app/ui/sidebar/sidebar_view.hpp"
#include "app/ui/ui_resources.hpp"
#include "app/ui/window_sheets.hpp"
#include "kit/pages/sample_vault.hpp"
#include "kit/publish/document_export.hpp"
#include "kit/vault/vault.hpp"

#include <adwaita.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <system_error>

namespace welmora {

namespace fs = std::filesystem;

std::string windowSubtitle(const std::optional<std::string>& vaultName, const std::string& status) {
    if (!vaultName) return "";
    return *vaultName + " \u00B7 " + status;
}

std::string windowTitle(const AppModel& model) {
    if (const auto& note = model.selectedNote()) return note->name();
    return "Welmora";
}

double bumpedFontSize(double current, double delta) { return std::min(24.0, std::max(12.0, current + delta)); }

namespace {

// One run of the toolkit's chooser; it goes once the chooser has answered.
class ChooserRun {
public:
    ChooserRun(GtkFileChooserNative* chooser, std::function<void(std::optional<fs::path>)> done) : done_(std::move(done)) {
        signals_.connect<&ChooserRun::responded>(chooser, "response", this);
    }

private:
    void responded(GtkNativeDialog* dialog, int response) {
        std::optional<fs::path> chosen;
        if (response == GTK_RESPONSE_ACCEPT) {
            if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
                if (char* path = g_file_get_path(file)) {
                    chosen = fs::path(path);
                    g_free(path);
                }
                g_object_unref(file);
            }
        }
        auto done = std::move(done_);
        delete this;
        g_object_unref(dialog);
        done(chosen);
    }

    std::function<void(std::optional<fs::path>)> done_;
    ViewSignals signals_;
};

// The toolkit's own chooser; the request's title and accept label are its title and button.
void nativeChooser(GtkWindow* parent, const ChooserRequest& request, std::function<void(std::optional<fs::path>)> done) {
    const bool save = request.kind == ChooserRequest::Kind::saveFile;
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        request.title.c_str(), parent, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
        request.acceptLabel.empty() ? nullptr : request.acceptLabel.c_str(), nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    if (request.startFolder) {
        GFile* folder = g_file_new_for_path(request.startFolder->c_str());
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder, nullptr);
        g_object_unref(folder);
    }
    if (save) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), request.proposedName.c_str());
    new ChooserRun(chooser, std::move(done));  // deletes itself with the answer
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// A confirmation's message dialog; it goes with the dialog.
class ConfirmDialog {
public:
    ConfirmDialog(GtkWidget* dialog, std::function<void(ConfirmAnswer)> done) : dialog_(dialog), done_(std::move(done)) {
        signals_.connect<&ConfirmDialog::responded>(dialog_, "response", this);
    }
    GtkWidget* root() const { return dialog_; }

private:
    void responded(AdwMessageDialog*, const char* response) {
        const std::string id(response);
        const ConfirmAnswer answer = id == "accept"        ? ConfirmAnswer::accept
                                     : id == "alternative" ? ConfirmAnswer::alternative
                                                           : ConfirmAnswer::cancel;
        // A copy: the dialog closes after its answer, and this goes with it.
        auto done = done_;
        done(answer);
    }

    GtkWidget* dialog_;
    std::function<void(ConfirmAnswer)> done_;
    ViewSignals signals_;
};

void messageConfirm(GtkWindow* parent, const std::string& heading, const std::string& body, const std::string& accept,
                    const std::string& alternative, std::function<void(ConfirmAnswer)> done) {
    GtkWidget* dialog = adw_message_dialog_new(parent, nullptr, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    adw_message_dialog_set_heading(ADW_MESSAGE_DIALOG(dialog), heading.c_str());
    adw_message_dialog_set_body(ADW_MESSAGE_DIALOG(dialog), body.c_str());
    adw_message_dialog_add_response(ADW_MESSAGE_DIALOG(dialog), "cancel", "_Cancel");
    if (!alternative.empty()) {
        adw_message_dialog_add_response(ADW_MESSAGE_DIALOG(dialog), "alternative", alternative.c_str());
        adw_message_dialog_set_response_appearance(ADW_MESSAGE_DIALOG(dialog), "alternative", ADW_RESPONSE_DESTRUCTIVE);
    }
    adw_message_dialog_add_response(ADW_MESSAGE_DIALOG(dialog), "accept", accept.c_str());
    adw_message_dialog_set_response_appearance(ADW_MESSAGE_DIALOG(dialog), "accept", ADW_RESPONSE_DESTRUCTIVE);
    adw_message_dialog_set_close_response(ADW_MESSAGE_DIALOG(dialog), "cancel");
    attachView(std::make_unique<ConfirmDialog>(dialog, std::move(done)));
    gtk_window_present(GTK_WINDOW(dialog));
}

// Names an icon-only control for screen readers, which read neither its icon nor its tooltip.
// A menu button is named through its own inner button, the one that takes the focus: naming both
// would have the name read twice.
void nameForScreenReaders(GtkWidget* control, const char* name) {
    if (GTK_IS_MENU_BUTTON(control)) {
        if (GtkWidget* inner = gtk_widget_get_first_child(control); inner && GTK_IS_BUTTON(inner)) control = inner;
    }
    gtk_accessible_update_property(GTK_ACCESSIBLE(control), GTK_ACCESSIBLE_PROPERTY_LABEL, name, -1);
}

std::string helpFor(const char* help, const char* action) { return tooltipWithAccelerator(help, acceleratorOf(action)); }

// The width of a paned's divider: the child that is neither of its two panes.
int handleWidth(GtkPaned* paned) {
    for (GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(paned)); child; child = gtk_widget_get_next_sibling(child)) {
        if (child == gtk_paned_get_start_child(paned) || child == gtk_paned_get_end_child(paned)) continue;
        int minimum = 0;
        gtk_widget_measure(child, GTK_ORIENTATION_HORIZONTAL, -1, &minimum, nullptr, nullptr, nullptr);
        return minimum;
    }
    return 0;
}

}  // namespace

WindowFrame* WindowFrame::install(GtkWindow* window, AppModel& model, GtkWidget* reader, FrameServices services,
                                  std::unique_ptr<EditorView> editor) {
    return attachView(
        std::unique_ptr<WindowFrame>(new WindowFrame(window, model, reader, std::move(services), std::move(editor))));
}

WindowFrame* WindowFrame::of(GtkWindow* window) { return attachedView<WindowFrame>(GTK_WIDGET(window)); }

GtkWidget* WindowFrame::root() const { return GTK_WIDGET(window_); }

WindowFrame::WindowFrame(GtkWindow* window, AppModel& model, GtkWidget* reader, FrameServices services,
                         std::unique_ptr<EditorView> editor)
    : window_(window), model_(model), services_(std::move(services)) {
    if (!services_.chooser) services_.chooser = nativeChooser;
    if (!services_.confirm) services_.confirm = messageConfirm;
    if (!services_.pandocAvailable) services_.pandocAvailable = [] { return DocumentExport::pandocAvailable(); };

    buildActions();
    if (GtkApplication* app = gtk_window_get_application(window_)) installAccelerators(app);
    installFocusFirstShortcuts(GTK_WIDGET(window_));
    // The static layout (main_window.ui); then the body's dynamic part first: its note column
    // starts the web engine's processes, which then start up while the rest of the window is made.
    Layout layout("main_window.ui");
    buildBody(layout, reader, std::move(editor));
    buildHeader(layout);
    // The content asks for no more width than it needs folded, whether it is folded or not
    // (see setFolded): the window then never asks the window manager for the width of three
    // columns and every command, and a width offered below that (half the screen, say) is taken
    // and folds the window.
    GtkWidget* content = layout.takeRoot("content");
    contentBin_ = newShrinkBin(content);
    adw_application_window_set_content(ADW_APPLICATION_WINDOW(window_), contentBin_);

    signals_.connect<&WindowFrame::closeRequested>(window_, "close-request", this);
    // The window's widgets go before the window itself, and this frame with it: from the moment
    // the window leaves the toolkit's list of windows (the first step of its destruction), the
    // frame follows nothing more.
    signals_.connect<&WindowFrame::toplevelsChanged>(gtk_window_get_toplevels(), "items-changed", this);
    // The title, the subtitle and the actions follow the vault and the one being opened...
    sessionSubscription_ = model_.session().observe([this](VaultSession::Change change) {
        if (change != VaultSession::Change::fileTree) refresh();
    });
    // ... and the status, which only the model holds.
    statusSubscription_ = model_.observe([this](Field field) {
        if (field != Field::status) return;
        refresh();
        showMessage();
    });
    // The save and reading-mode actions and the title follow the open note's editing session.
    editingSubscription_ = model_.editing().observe([this](EditingSession::Change change) {
        if (change == EditingSession::Change::selectedNote) noteShown();
        refresh();
    });
    // The text size and theme actions follow the appearance.
    appearanceSubscription_ = model_.appearance().observe([this](AppearanceStore::Change) { refresh(); });
    // A note just made is there to be written: its editor takes the keyboard.
    notesSubscription_ = model_.notes().observe([this](NoteOperations::Change change) {
        if (change == NoteOperations::Change::noteCreated) detail_->focusEditor(model_.notes().createdPath());
    });
    refresh();
    showMessage();
    // Until the window first folds, what it needs folded is the header bar (as it stands now)
    // without the commands the main menu then holds.
    for (GtkWidget* button : lessUsedButtons_) gtk_widget_set_visible(button, FALSE);
    gtk_widget_measure(header_, GTK_ORIENTATION_HORIZONTAL, -1, &foldedMinimum_, nullptr, nullptr, nullptr);
    for (GtkWidget* button : lessUsedButtons_) gtk_widget_set_visible(button, TRUE);
    setShrinkBinMinimum(contentBin_, foldedMinimum_);
    sheets_ = std::make_unique<WindowSheets>(window_, model_, services_, defaultSheetBuilders());

    // The window folds and unfolds as its width crosses kFoldBelowWidth: its surface reports
    // each new size as it is laid out.
    signals_.connect<&WindowFrame::realized>(window_, "realize", this);
    if (gtk_widget_get_realized(GTK_WIDGET(window_))) realized(GTK_WIDGET(window_));
}

WindowFrame::~WindowFrame() {
    if (toast_) g_object_remove_weak_pointer(G_OBJECT(toast_), reinterpret_cast<gpointer*>(&toast_));
    signals_.disconnectAll();
    statusSubscription_.cancel();
    sessionSubscription_.cancel();
    editingSubscription_.cancel();
    appearanceSubscription_.cancel();
    notesSubscription_.cancel();
    sheets_.reset();
    for (GMenu* menu : {foldedCommands_, exportMenu_, appearanceMenu_}) {
        if (menu) g_object_unref(menu);
    }
}

void WindowFrame::toplevelsChanged(GListModel* toplevels, guint, guint removed, guint) {
    if (removed == 0 || leaving_) return;
    for (guint i = 0, count = g_list_model_get_n_items(toplevels); i < count; ++i) {
        gpointer item = g_list_model_get_item(toplevels, i);
        g_object_unref(item);
        if (item == window_) return;
    }
    leave();
}

void WindowFrame::leave() {
    leaving_ = true;
    // A change of the model while the widgets go (a toast's dismissal, as its overlay goes)
    // reaches none of them.
    statusSubscription_.cancel();
    sessionSubscription_.cancel();
    editingSubscription_.cancel();
    appearanceSubscription_.cancel();
    notesSubscription_.cancel();
}

gboolean WindowFrame::closeRequested(GtkWindow*) {
    if (!mayClose()) return TRUE;
    // The editor goes with the window: agents may write its note again.
    model_.editing().releaseEditingLock();
    return FALSE;
}

void WindowFrame::noteShown() {
    // Folded, a note chosen while the sidebar lies over the note is shown: the overlay closes.
    std::optional<std::string> shown;
    if (model_.selectedNote()) shown = model_.selectedNote()->relativePath;
    if (shown != shownNote_ && folded_ && showSidebar_ && shown) showSidebar_ = false;
    shownNote_ = std::move(shown);
}

void WindowFrame::realized(GtkWidget* window) {
    signals_.connect<&WindowFrame::laidOut>(gtk_native_get_surface(GTK_NATIVE(window)), "layout", this);
}

void WindowFrame::laidOut(GdkSurface*, int width, int) {
    if (!leaving_) setFolded(width < kFoldBelowWidth);
}

void WindowFrame::noTooltipWhileOpen(GtkWidget* menuButton) {
    // A menu button's tooltip would stay over its open menu: it is off while the menu shows.
    GtkPopover* popover = gtk_menu_button_get_popover(GTK_MENU_BUTTON(menuButton));
    signals_.connect(popover, "show", [menuButton] { gtk_widget_set_has_tooltip(menuButton, FALSE); });
    signals_.connect(popover, "hide", [menuButton] { gtk_widget_set_has_tooltip(menuButton, TRUE); });
}

void WindowFrame::buildHeader(const Layout& layout) {
    header_ = layout.widget("header-bar");
    title_ = layout.widget("title");
    // The tooltips of commands with an accelerator name it, as the accelerator table has it.
    GtkWidget* openVault = layout.widget("open-vault");
    gtk_widget_set_tooltip_text(openVault, helpFor("Open a folder of Markdown notes", "win.open-vault").c_str());
    GtkWidget* quickOpen = layout.widget("quick-open");
    gtk_widget_set_tooltip_text(quickOpen, helpFor("Jump to a note by name", "win.quick-open").c_str());
    gtk_widget_set_tooltip_text(layout.widget("new-note"), helpFor("New note", "win.new-note").c_str());
    composeButton_ = layout.widget("compose");
    gtk_widget_set_tooltip_text(composeButton_, helpFor("Compose mode — hide side panels", "win.compose").c_str());
    saveButton_ = layout.widget("save");
    gtk_widget_set_tooltip_text(saveButton_, helpFor("Save", "win.save").c_str());

    GtkWidget* primary = layout.widget("primary-menu-button");
    nameForScreenReaders(primary, "Main Menu");
    // The main menu: while the window is folded, the commands the header bar has no room for
    // come first (its first section); Settings always.
    foldedCommands_ = G_MENU(g_object_ref(layout.menu("folded-commands")));
    exportMenu_ = G_MENU(g_object_ref(layout.menu("export-menu")));
    appearanceMenu_ = G_MENU(g_object_ref(layout.menu("appearance-menu")));
    noTooltipWhileOpen(primary);
    // Export's document formats need pandoc, asked each time a menu offering them opens.
    signals_.connect(gtk_menu_button_get_popover(GTK_MENU_BUTTON(primary)), "show", [this] {
        if (folded_) updatePandoc();
    });
    primaryButton_ = primary;

    GtkWidget* appearance = layout.widget("appearance");
    nameForScreenReaders(appearance, "Appearance");
    noTooltipWhileOpen(appearance);

    exportButton_ = layout.widget("export");
    nameForScreenReaders(exportButton_, "Export");
    noTooltipWhileOpen(exportButton_);
    // Whether pandoc is there is asked each time the menu opens.
    signals_.connect(gtk_menu_button_get_popover(GTK_MENU_BUTTON(exportButton_)), "show", [this] { updatePandoc(); });
    lessUsedButtons_ = {openVault, quickOpen, composeButton_, appearance, exportButton_};
}

void WindowFrame::buildBody(const Layout& layout, GtkWidget* reader, std::unique_ptr<EditorView> editor) {
    auto createVault = [this] {
        services_.chooser(window_,
                          {ChooserRequest::Kind::createFolder, "Choose a folder for your new vault (its “Create Folder” button makes an empty one).",
                           "Create Vault", ""},
                          [this](std::optional<fs::path> folder) {
                              if (!folder) return;
                              SampleVault::seedWelcomeIfEmpty(*folder);
                              model_.open(*folder);
                          });
    };
    detail_ = attachView(std::make_unique<DetailColumn>(
        DetailColumn::Sources{model_.editing(), model_.appearance(), model_.session(), [this] { model_.openExampleVault(); },
                              std::move(createVault), std::move(editor)},
        layout, reader));

    sidebar_ = layout.widget("sidebar-column");
    GtkWidget* sidebarView = makeSidebarView(model_, window_, services_);
    gtk_widget_set_vexpand(sidebarView, TRUE);
    gtk_box_append(GTK_BOX(sidebar_), sidebarView);
    inspector_ = layout.widget("inspector-column");
    // What the tabs' fields and graph ask for stays inside the column (see setFolded).
    gtk_widget_set_hexpand(inspector_, FALSE);
    GtkWidget* inspectorView = makeInspectorView(model_, window_, services_);
    gtk_widget_set_vexpand(inspectorView, TRUE);
    gtk_box_append(GTK_BOX(inspector_), inspectorView);

    GtkWidget* outer = layout.widget("outer-panes");
    GtkWidget* inner = layout.widget("inner-panes");
    outer_ = outer;
    inner_ = inner;

    // The sidebar keeps within 200 to 420; the inspector within 220 to 420, starting at 280.
    signals_.connect<&WindowFrame::sidebarDividerMoved>(outer_, "notify::position", this);
    signals_.connect<&WindowFrame::innerPanesSized>(inner_, "notify::max-position", this);
    signals_.connect<&WindowFrame::inspectorDividerMoved>(inner_, "notify::position", this);

    // Folded, the side columns leave the panes for these overlays, which open over the note.
    inspectorFlap_ = layout.widget("inspector-flap");
    sidebarFlap_ = layout.widget("sidebar-flap");
    // The model's messages show over the body as toasts.
    GtkWidget* content = gtk_widget_get_parent(sidebarFlap_);
    g_object_ref(sidebarFlap_);
    gtk_box_remove(GTK_BOX(content), sidebarFlap_);
    toasts_ = adw_toast_overlay_new();
    adw_toast_overlay_set_child(ADW_TOAST_OVERLAY(toasts_), sidebarFlap_);
    gtk_widget_set_vexpand(toasts_, TRUE);
    gtk_box_append(GTK_BOX(content), toasts_);
    g_object_unref(sidebarFlap_);

    signals_.connect<&WindowFrame::overlayRevealed>(sidebarFlap_, "notify::reveal-flap", this);
    signals_.connect<&WindowFrame::overlayRevealed>(inspectorFlap_, "notify::reveal-flap", this);
}

void WindowFrame::sidebarDividerMoved(GtkPaned* paned, GParamSpec*) {
    const int position = gtk_paned_get_position(paned);
    const int clamped = std::clamp(position, 200, 420);
    if (clamped != position) gtk_paned_set_position(paned, clamped);
}

void WindowFrame::innerPanesSized(GtkPaned* paned, GParamSpec*) {
    // The first known width places the inspector at 280.
    if (inspectorPlaced_) return;
    const int width = gtk_widget_get_width(GTK_WIDGET(paned));
    if (width <= 0 || !gtk_paned_get_end_child(paned)) return;
    inspectorPlaced_ = true;
    gtk_paned_set_position(paned, width - handleWidth(paned) - kInspectorWidth);
}

void WindowFrame::inspectorDividerMoved(GtkPaned* paned, GParamSpec*) {
    const int width = gtk_widget_get_width(GTK_WIDGET(paned)) - handleWidth(paned);
    // Folded, the inspector is not beside the note: nothing to keep.
    if (width <= 0 || !gtk_paned_get_end_child(paned)) return;
    const int position = gtk_paned_get_position(paned);
    const int inspector = std::clamp(width - position, kInspectorMinimumWidth, 420);
    if (width - inspector != position && width - inspector > 0) gtk_paned_set_position(paned, width - inspector);
}

void WindowFrame::overlayRevealed(AdwFlap* flap, GParamSpec*) {
    // An overlay closed by a click beside it, a swipe or Escape: its toggle follows.
    if (!folded_) return;
    const bool revealed = adw_flap_get_reveal_flap(flap);
    bool& shown = GTK_WIDGET(flap) == sidebarFlap_ ? showSidebar_ : showInspector_;
    if (shown == revealed) return;
    shown = revealed;
    refresh();
}

void WindowFrame::setFolded(bool folded) {
    if (folded == folded_) return;
    folded_ = folded;
    g_object_ref(sidebar_);
    g_object_ref(inspector_);
    if (folded) {
        gtk_paned_set_start_child(GTK_PANED(outer_), nullptr);
        gtk_paned_set_end_child(GTK_PANED(inner_), nullptr);
        adw_flap_set_flap(ADW_FLAP(sidebarFlap_), sidebar_);
        adw_flap_set_flap(ADW_FLAP(inspectorFlap_), inspector_);
        // The note first: the overlays open when asked for.
        showSidebar_ = false;
        showInspector_ = false;
        g_menu_append(foldedCommands_, "Open Vault…", "win.open-vault");
        g_menu_append(foldedCommands_, "Quick Open…", "win.quick-open");
        g_menu_append(foldedCommands_, "Compose", "win.compose");
        g_menu_append_submenu(foldedCommands_, "Export", G_MENU_MODEL(exportMenu_));
        g_menu_append_submenu(foldedCommands_, "Appearance", G_MENU_MODEL(appearanceMenu_));
    } else {
        adw_flap_set_flap(ADW_FLAP(sidebarFlap_), nullptr);
        adw_flap_set_flap(ADW_FLAP(inspectorFlap_), nullptr);
        gtk_paned_set_start_child(GTK_PANED(outer_), sidebar_);
        gtk_paned_set_end_child(GTK_PANED(inner_), inspector_);
        // The inspector is placed afresh at its starting width once the panes have their width.
        inspectorPlaced_ = false;
        showSidebar_ = !compose_;
        showInspector_ = !compose_;
        g_menu_remove_all(foldedCommands_);
    }
    g_object_unref(sidebar_);
    g_object_unref(inspector_);
    for (GtkWidget* button : lessUsedButtons_) gtk_widget_set_visible(button, !folded);
    // Folded, the content asks for what it needs; unfolded, for what it needed folded.
    if (folded) {
        setShrinkBinMinimum(contentBin_, std::nullopt);
        gtk_widget_measure(gtk_widget_get_first_child(contentBin_), GTK_ORIENTATION_HORIZONTAL, -1, &foldedMinimum_, nullptr,
                           nullptr, nullptr);
    } else {
        setShrinkBinMinimum(contentBin_, foldedMinimum_);
    }
    // Folded, the inspector lies over the note at the width it starts at beside it, whatever its
    // tab would like (a tab's fields and graph ask to expand): beside the note its divider sets it.
    gtk_widget_set_size_request(inspector_, folded ? kInspectorWidth : kInspectorMinimumWidth, -1);
    // Over the note, a column has the window's background, not the note showing through.
    for (GtkWidget* column : {sidebar_, inspector_}) {
        if (folded)
            gtk_widget_add_css_class(column, "background");
        else
            gtk_widget_remove_css_class(column, "background");
    }
    refresh();
}

void WindowFrame::refresh() {
    if (leaving_) return;
    const bool hasNote = model_.selectedNote().has_value();
    const bool dirty = model_.editing().isDirty();

    refreshActions();

    // Save is present only while there is unsaved text; the export menu needs a note.
    gtk_widget_set_visible(saveButton_, dirty);
    gtk_widget_set_sensitive(exportButton_, hasNote);
    gtk_button_set_icon_name(GTK_BUTTON(composeButton_), compose_ ? "view-restore-symbolic" : "view-fullscreen-symbolic");

    // Names and status are data: the title widget shows them as plain text.
    const std::string title = windowTitle(model_);
    // The edited mark: the title starts with a dot while there is unsaved text, in the header
    // bar as in the title the window manager shows.
    const std::string marked = (dirty ? "• " : "") + title;
    adw_window_title_set_title(ADW_WINDOW_TITLE(title_), marked.c_str());
    // The first vault being opened already names itself.
    const auto& opening = model_.openingFolder();
    const std::string subtitle = !model_.vaultName() && opening
                                     ? windowSubtitle(opening->filename().string(), "Opening\u2026")
                                     : windowSubtitle(model_.vaultName(), model_.status());
    adw_window_title_set_subtitle(ADW_WINDOW_TITLE(title_), subtitle.c_str());
    gtk_window_set_title(window_, marked.c_str());

    if (folded_) {
        gtk_widget_set_visible(sidebar_, TRUE);
        gtk_widget_set_visible(inspector_, TRUE);
        adw_flap_set_reveal_flap(ADW_FLAP(sidebarFlap_), showSidebar_);
        adw_flap_set_reveal_flap(ADW_FLAP(inspectorFlap_), showInspector_);
    } else {
        gtk_widget_set_visible(sidebar_, showSidebar_);
        gtk_widget_set_visible(inspector_, showInspector_);
    }
}

void WindowFrame::showMessage() {
    if (leaving_) return;
    const std::uint64_t number = model_.messageNumber();
    if (number == toastMessage_) return;
    // The last message's toast goes, whether a new one takes its place or the note count does;
    // but not while it is still coming in: the message waits until it has (only the newest of
    // those that wait shows).
    if (toast_) {
        const auto shown = std::chrono::steady_clock::now() - toastShownAt_;
        if (shown < kToastSettleTime) {
            if (!toastWait_.pending())
                toastWait_.after(std::chrono::ceil<std::chrono::milliseconds>(kToastSettleTime - shown), [this] { showMessage(); });
            return;
        }
        AdwToast* previous = std::exchange(toast_, nullptr);
        g_object_remove_weak_pointer(G_OBJECT(previous), reinterpret_cast<gpointer*>(&toast_));
        adw_toast_dismiss(previous);
    }
    toastWait_.cancel();
    toastMessage_ = number;
    if (number == 0) return;
    // Messages are data (names, paths, reasons): a label of plain text, not the toast's markup.
    GtkWidget* title = gtk_label_new(model_.status().c_str());
    gtk_label_set_wrap(GTK_LABEL(title), TRUE);
    gtk_label_set_wrap_mode(GTK_LABEL(title), PANGO_WRAP_WORD_CHAR);
    // One line for a short message; a long one (a path) wraps at about fifty characters.
    const glong length = g_utf8_strlen(model_.status().c_str(), -1);
    gtk_label_set_width_chars(GTK_LABEL(title), static_cast<int>(std::min<glong>(length, 50)));
    gtk_label_set_max_width_chars(GTK_LABEL(title), 60);
    gtk_label_set_xalign(GTK_LABEL(title), 0);
    AdwToast* toast = adw_toast_new("");
    adw_toast_set_custom_title(toast, title);
    if (model_.recoveredTextFile()) {
        // Where the last session's unsaved text was kept: it stays until the user closes it or
        // opens the file.
        adw_toast_set_timeout(toast, 0);
        adw_toast_set_button_label(toast, "_Open");
        adw_toast_set_action_name(toast, "win.open-recovered-text");
    }
    // Its time over (or closed by the user), the message gives way to the note count, once
    // libadwaita has done with the dismissal: what the model's change brings (another message)
    // comes after it.
    signals_.connect(toast, "dismissed", [this, number, toast] {
        if (toast_ == toast) {
            g_object_remove_weak_pointer(G_OBJECT(toast), reinterpret_cast<gpointer*>(&toast_));
            toast_ = nullptr;
        }
        // Dismissed as the window goes: the message was not seen out, and the model is left alone.
        if (leaving_) return;
        toastDismissed_.idle(G_PRIORITY_DEFAULT, [this, number] {
            if (!leaving_) model_.dismissMessage(number);
        });
    });
    toast_ = toast;
    toastShownAt_ = std::chrono::steady_clock::now();
    g_object_add_weak_pointer(G_OBJECT(toast), reinterpret_cast<gpointer*>(&toast_));
    adw_toast_overlay_add_toast(ADW_TOAST_OVERLAY(toasts_), toast);
}

void WindowFrame::openRecoveredText() {
    // Shown here, not handed to the desktop's program for text files (which may be one that
    // needs a terminal, or none at all).
    if (const auto& file = model_.recoveredTextFile()) presentRecoveredText(window_, *file);
}

void WindowFrame::updatePandoc() {
    pandoc_ = services_.pandocAvailable();
    refresh();
}

void WindowFrame::openVaultPanel() {
    services_.chooser(window_, {ChooserRequest::Kind::openFolder, "Choose a folder of Markdown notes", "Open Vault", ""},
                      [this](std::optional<fs::path> folder) {
                          if (folder) openFolder(*folder);
                      });
}

void WindowFrame::openFolder(const fs::path& folder) {
    const char* home = g_get_home_dir();
    if (!needsVaultConfirmation(folder, home ? fs::path(home) : fs::path())) {
        model_.open(folder);
        return;
    }
    services_.confirm(window_, "Open “" + folder.string() + "” as a vault?",
                      "Every file below it would be watched and offered to agents through the local server.",
                      "Open", "", [this, folder](ConfirmAnswer answer) {
                          if (answer == ConfirmAnswer::accept) model_.open(folder);
                      });
}

void WindowFrame::runExport(const std::string& format) {
    const auto& note = model_.selectedNote();
    if (!note) return;
    struct Format {
        const char* extension;
        const char* label;
        AppModel::ExportFormat value;
    };
    static const Format formats[] = {{"pdf", "PDF", AppModel::ExportFormat::pdf},
                                     {"html", "HTML", AppModel::ExportFormat::html},
                                     {"docx", "Word (.docx)", AppModel::ExportFormat::docx},
                                     {"epub", "ePub", AppModel::ExportFormat::epub}};
    for (const Format& f : formats) {
        if (format != f.extension) continue;
        const AppModel::ExportFormat value = f.value;
        // The chooser starts in the vault's folder, never in the folder the program was started from.
        std::optional<fs::path> start;
        if (const Vault* vault = model_.vault()) start = vault->root();
        services_.chooser(window_,
                          {ChooserRequest::Kind::saveFile, std::string("Export as ") + f.label, "",
                           note->name() + "." + f.extension, start},
                          [this, value](std::optional<fs::path> destination) {
                              if (destination) model_.exportNote(value, *destination);
                          });
        return;
    }
}

void WindowFrame::toggleCompose() {
    compose_ = !compose_;
    // Leaving compose mode always shows both side columns again (folded, they stay closed until
    // asked for).
    showSidebar_ = !compose_ && !folded_;
    showInspector_ = !compose_ && !folded_;
    refresh();
}

void WindowFrame::setAppearanceFontSize(double delta) {
    Appearance appearance = model_.appearance().appearance();
    appearance.fontSize = bumpedFontSize(appearance.fontSize, delta);
    model_.appearance().setAppearance(appearance);
}

void WindowFrame::setTheme(const std::string& theme) {
    for (Appearance::Theme t : Appearance::allThemes) {
        if (theme != toString(t)) continue;
        Appearance appearance = model_.appearance().appearance();
        appearance.theme = t;
        model_.appearance().setAppearance(appearance);
    }
}

bool WindowFrame::mayClose() {
    if (closingConfirmed_ || !model_.editing().isDirty() || !model_.selectedNote()) return true;
    if (model_.editing().fileChangedOnDisk()) {
        // The file changed on disk as well: overwrite it, or leave it and drop the unsaved text,
        // only when the user says so. An answer given at once lets this close go on; a later one
        // closes the window again.
        auto asking = std::make_shared<bool>(true);
        services_.confirm(window_, "This file changed on disk.",
                          "Saving now replaces the file's new text with yours; discarding keeps the file as it is "
                          "and puts your unsaved changes in a recovery file.",
                          "Save Mine", "Discard Mine", [this, asking](ConfirmAnswer answer) {
                              if (answer == ConfirmAnswer::cancel) return;
                              if (answer == ConfirmAnswer::accept &&
                                  !model_.editing().saveOverOutsideChange(model_.editing().liveContent()))
                                  return;
                              // Discarded from the note, not lost: the text is kept aside.
                              if (answer != ConfirmAnswer::accept && !model_.keepUnsavedText(false)) return;
                              closingConfirmed_ = true;
                              if (!*asking) gtk_window_close(window_);
                          });
        *asking = false;
        return closingConfirmed_;
    }
    // Unsaved text is saved before the window goes; when that fails the window stays and the
    // subtitle shows why.
    return model_.editing().save(model_.editing().liveContent());
}

}  // namespace welmora
