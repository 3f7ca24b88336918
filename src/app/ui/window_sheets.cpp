#include "app/ui/window_sheets.hpp"

#include "app/ui/accelerators.hpp"

#include "app/ui/sheets/api_key_sheet.hpp"
#include "app/ui/sheets/graph_sheet.hpp"
#include "app/ui/sheets/note_name_sheet.hpp"
#include "app/ui/sheets/onboarding_sheet.hpp"
#include "app/ui/sheets/quick_open_sheet.hpp"

#include <adwaita.h>

#include <memory>

namespace welmora {

namespace {

constexpr SheetKind kOrder[] = {SheetKind::apiKey, SheetKind::noteName, SheetKind::quickOpen, SheetKind::graph,
                                SheetKind::onboarding};

}  // namespace

SheetBuilders defaultSheetBuilders() {
    return {buildAPIKeySheet, buildNoteNameSheet, buildQuickOpenSheet, buildGraphSheet, buildOnboardingSheet};
}

WindowSheets::WindowSheets(GtkWindow* window, AppModel& model, const FrameServices& services, SheetBuilders builders)
    : window_(window), model_(model), services_(services), builders_(std::move(builders)) {
    serverSubscription_ = model_.server().observe([this](AgentServerStore::Change change) {
        if (change == AgentServerStore::Change::keySheet) update();
    });
    notesSubscription_ = model_.notes().observe([this](NoteOperations::Change change) {
        if (change == NoteOperations::Change::noteNameRequest) update();
    });
    subscription_ = model_.observe([this](Field field) {
        switch (field) {
            case Field::showQuickOpen:
            case Field::showGraphSheet:
            case Field::showOnboarding: update(); break;
            default: break;
        }
    });
    signals_.connect<&WindowSheets::windowMapped>(window_, "map", this);
    // A modal sheet stays above its window: when the window comes to the front (a click on it,
    // where the window manager does not stack transients), so does the sheet.
    signals_.connect<&WindowSheets::windowActivityChanged>(window_, "notify::is-active", this);
}

WindowSheets::~WindowSheets() {
    alive_.reset();
    subscription_ = Subscription();
    serverSubscription_ = Subscription();
    notesSubscription_ = Subscription();
    signals_.disconnectAll();
    destroySheet();
}

// The first look waits for the window to be shown, so a sheet has a parent on screen, and then
// for the main loop: presenting the window raises it once mapped, and a sheet shown before that
// would end up behind it wherever no window manager keeps transients on top. The window is mapped
// again after being hidden; each time the sheets are looked at once more.
void WindowSheets::windowMapped(GtkWidget*) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        +[](gpointer alive) -> gboolean {
            if (auto self = static_cast<std::weak_ptr<WindowSheets*>*>(alive)->lock()) (*self)->update();
            return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<WindowSheets*>(alive_), +[](gpointer alive) { delete static_cast<std::weak_ptr<WindowSheets*>*>(alive); });
}

void WindowSheets::windowActivityChanged(GObject* window, GParamSpec*) {
    if (sheet_ && gtk_window_is_active(GTK_WINDOW(window))) gtk_window_present(sheet_);
}

// The toolkit destroys a sheet with its main window; the sheet is forgotten then.
void WindowSheets::sheetDestroyed(GtkWidget* widget) {
    if (GTK_WINDOW(widget) != sheet_) return;
    sheet_ = nullptr;
    shown_.reset();
    shownIdentity_.clear();
    ++generation_;
}

gboolean WindowSheets::sheetCloseRequested(GtkWindow*) {
    closedByUser();
    return FALSE;
}

bool WindowSheets::wanted(SheetKind kind) const {
    switch (kind) {
        case SheetKind::apiKey: return model_.server().showKeySheet();
        case SheetKind::noteName: return model_.notes().noteNameRequest().has_value();
        case SheetKind::quickOpen: return model_.showQuickOpen();
        case SheetKind::graph: return model_.showGraphSheet();
        case SheetKind::onboarding: return model_.showOnboarding();
    }
    return false;
}

std::string WindowSheets::identity(SheetKind kind) const {
    // A naming request of another identity is a new sheet.
    if (kind == SheetKind::noteName && model_.notes().noteNameRequest()) return model_.notes().noteNameRequest()->id();
    return "";
}

void WindowSheets::update() {
    if (updating_) {
        again_ = true;
        return;
    }
    updating_ = true;
    do {
        again_ = false;
        if (shown_ && (!wanted(*shown_) || identity(*shown_) != shownIdentity_)) destroySheet();
        if (!shown_ && gtk_widget_get_mapped(GTK_WIDGET(window_))) {
            for (SheetKind kind : kOrder) {
                if (wanted(kind)) {
                    present(kind);
                    break;
                }
            }
        }
    } while (again_);
    updating_ = false;
}

void WindowSheets::present(SheetKind kind) {
    const std::uint64_t generation = ++generation_;
    GtkWidget* sheet = adw_window_new();
    sheet_ = GTK_WINDOW(sheet);
    shown_ = kind;
    shownIdentity_ = identity(kind);
    gtk_window_set_modal(sheet_, TRUE);
    gtk_window_set_transient_for(sheet_, window_);
    gtk_window_set_destroy_with_parent(sheet_, TRUE);

    const SheetContext context{model_, model_.session(), model_.editing(), model_.notes(), model_.server(), window_, services_, [this, generation] {
                                   if (generation == generation_ && sheet_) gtk_window_close(sheet_);
                               }};
    SheetContent content = builders_[static_cast<std::size_t>(kind)](context);
    gtk_window_set_title(sheet_, content.title.c_str());
    if (content.content) adw_window_set_content(ADW_WINDOW(sheet), content.content);
    gtk_window_set_default_size(sheet_, content.width, content.height);
    if (content.defaultWidget) gtk_window_set_default_widget(sheet_, content.defaultWidget);

    // A sheet that leaves its window's controls working is a modal window in a group of its
    // own: the toolkit holds the pointer and keyboard for a modal window within its group only.
    // The window manager still keeps it above its window as a modal dialog.
    if (!content.holdsWindow) {
        GtkWindowGroup* group = gtk_window_group_new();
        gtk_window_group_add_window(group, sheet_);
        g_object_unref(group);  // each window holds its group
    }

    // Escape closes the sheet as its own close does. Ctrl+W and Ctrl+Q do what they do in the
    // window (the keys are the window's, from its table): the window closes, with the sheet,
    // or every window does, each as its close button closes it.
    GtkEventController* keys = gtk_shortcut_controller_new();
    gtk_shortcut_controller_add_shortcut(GTK_SHORTCUT_CONTROLLER(keys),
                                         gtk_shortcut_new(gtk_keyval_trigger_new(GDK_KEY_Escape, GdkModifierType(0)),
                                                          gtk_named_action_new("window.close")));
    auto forward = [&](const char* action, GtkShortcutFunc run) {
        if (const char* accelerator = acceleratorOf(action))
            gtk_shortcut_controller_add_shortcut(GTK_SHORTCUT_CONTROLLER(keys),
                                                 gtk_shortcut_new(gtk_shortcut_trigger_parse_string(accelerator),
                                                                  gtk_callback_action_new(run, window_, nullptr)));
    };
    forward("win.close", +[](GtkWidget*, GVariant*, gpointer window) -> gboolean {
        gtk_window_close(GTK_WINDOW(window));
        return TRUE;
    });
    forward("app.quit", +[](GtkWidget*, GVariant*, gpointer window) -> gboolean {
        return gtk_widget_activate_action(GTK_WIDGET(window), "app.quit", nullptr);
    });
    gtk_widget_add_controller(sheet, keys);

    sheetSignals_ = std::make_unique<ViewSignals>();
    sheetSignals_->connect<&WindowSheets::sheetDestroyed>(sheet, "destroy", this);
    sheetSignals_->connect<&WindowSheets::sheetCloseRequested>(sheet, "close-request", this);
    gtk_window_present(sheet_);
    if (content.focus) gtk_widget_grab_focus(content.focus);
}

void WindowSheets::destroySheet() {
    if (!sheet_) return;
    GtkWindow* sheet = sheet_;
    sheet_ = nullptr;
    shown_.reset();
    shownIdentity_.clear();
    ++generation_;
    sheetSignals_.reset();
    gtk_window_destroy(sheet);
}

void WindowSheets::closedByUser() {
    if (!shown_) return;
    const SheetKind kind = *shown_;
    sheetSignals_.reset();
    sheet_ = nullptr;  // the toolkit destroys the window after this close request
    shown_.reset();
    shownIdentity_.clear();
    ++generation_;
    switch (kind) {
        case SheetKind::apiKey: model_.server().setShowKeySheet(false); break;
        case SheetKind::noteName: model_.notes().setNoteNameRequest(std::nullopt); break;
        case SheetKind::quickOpen: model_.setShowQuickOpen(false); break;
        case SheetKind::graph: model_.setShowGraphSheet(false); break;
        case SheetKind::onboarding: model_.dismissOnboarding(); break;
    }
    update();
}

}  // namespace welmora
