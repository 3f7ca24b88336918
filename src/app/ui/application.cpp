#include "app/ui/application.hpp"

#include "app/model/app_model.hpp"
#include "app/model/deferred_secret_store.hpp"
#include "app/model/documents_folder.hpp"
#include "app/ui/detail_column.hpp"
#include "app/ui/first_paint.hpp"
#include "app/ui/glib_main_executor.hpp"
#include "app/ui/launch_arguments.hpp"
#include "app/ui/main_window.hpp"
#include "app/ui/rendering_defaults.hpp"
#include "app/ui/settings/settings_window.hpp"
#include "app/ui/theme.hpp"
#include "app/ui/window_actions.hpp"
#include "app/ui/window_frame.hpp"
#include "app/ui/web/uri_launcher.hpp"
#include "app/ui/web/web_pdf_maker.hpp"
#include "kit/pages/resources.hpp"
#include "kit/support/descriptor_limit.hpp"
#include "kit/support/environment.hpp"
#include "kit/support/error.hpp"
#include "kit/support/preferences.hpp"
#include "kit/support_secrets/secrets.hpp"
#include "kit/vault/index_cache.hpp"

#include <adwaita.h>
#include <glib-unix.h>

#include <chrono>
#include <cstdlib>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>

namespace welmora {

namespace {

namespace fs = std::filesystem;

constexpr const char* kApplicationID = "org.welmora.Welmora";

// How long after the window's first frame the keyring begins at the latest while its first note
// page has not been painted.
constexpr std::chrono::milliseconds kKeyringDelay{10000};

// What the model of the application takes from the system. The keyring's calls wait for
// `keyring->begin()`.
AppModel::Services systemServices(const Environment& environment, const std::shared_ptr<DeferredSecretStore>& keyring) {
    // PDFs are laid out by an offscreen web view.
    std::shared_ptr<PdfMaker> pdfMaker = makeWebPdfMaker();
    AppModel::Services services{Preferences::standard(),
                              keyring,
                              documentsFolder(environment),
                              [] { return std::chrono::system_clock::now(); },
                              ResourceBundle(Resources::bundleFolder()),
                              std::nullopt,
                              std::move(pdfMaker),
                              DocumentExport::Services{},
                              environment,
                              // The sign-in's verification page opens in the default browser.
                              [launch = defaultUriLauncher()](std::string url) { launch(url); }};
    // A vault's indexes are kept between runs in the user's cache folder, so that opening a
    // large vault reads only the notes that changed since.
    services.indexCacheFolder = [](const fs::path& root) { return IndexCache::folderFor(root); };
    return services;
}

// The one application of the process: its model, made when the application activates, and its
// one main window.
class Application {
public:
    Application(std::vector<std::string> args, AppModel::Services services, std::shared_ptr<DeferredSecretStore> keyring)
        : args_(std::move(args)), services_(std::move(services)), keyring_(std::move(keyring)),
          app_(adw_application_new(kApplicationID, G_APPLICATION_HANDLES_OPEN)) {
        g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                             static_cast<Application*>(self)->activate();
                         }),
                         this);
        g_signal_connect(app_, "open", G_CALLBACK(+[](GApplication*, GFile** files, int count, const char*, gpointer self) {
                             if (count > 0) static_cast<Application*>(self)->open(files[0]);
                         }),
                         this);
    }

    ~Application() {
        if (presentSource_ != 0) g_source_remove(presentSource_);
        if (presentDeadline_ != 0) g_source_remove(presentDeadline_);
        if (window_) g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
        // What is still queued for the keyring (a new agent key to keep) is written on the way out.
        beginKeyring();
        theme_.reset();
        model_.reset();
        g_object_unref(app_);
    }

    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    int run() {
        // An interrupt or a termination request ends the application whatever it shows.
        auto onSignal = +[](gpointer self) -> gboolean {
            static_cast<Application*>(self)->terminate();
            return G_SOURCE_CONTINUE;
        };
        const guint interrupt = g_unix_signal_add(SIGINT, onSignal, this);
        const guint terminate = g_unix_signal_add(SIGTERM, onSignal, this);
        // GApplication sees the program name and at most the one path our own scan chose. The
        // application is unique on the session bus: a second launch hands that path to the
        // running instance (which opens it and comes to the front) and ends with status 0.
        char name[] = "welmora";
        const std::optional<fs::path> path = pathToOpen(args_);
        std::string pathArgument = path ? path->string() : std::string();
        char* argv[] = {name, path ? pathArgument.data() : nullptr, nullptr};
        const int status = g_application_run(G_APPLICATION(app_), path ? 2 : 1, argv);
        g_source_remove(interrupt);
        g_source_remove(terminate);
        return status != 0 ? status : endStatus_;
    }

private:
    // The model and the window are made once; the model is never replaced.
    void activate() {
        if (model_) {
            bringWindowForward();
            return;
        }
        model_ = std::make_unique<AppModel>(main_, std::move(services_));
        theme_ = std::make_unique<ThemeFollower>(model_->appearance());
        addApplicationActions(GTK_APPLICATION(app_), *model_);
        // Nothing on the first page needs a secret: the keyring begins once the page is painted,
        // or once the window has shown its first frame and has no note page to paint (an empty
        // vault, the welcome sheet), or, should the page be slow to come, a while after that frame.
        // The vault is read on the model's worker while the window is made. The window's note
        // column makes the editor first: its first load launches the web engine's processes.
        // While they start up, they wait on this thread several times (their connections, the
        // page's navigation, the editor's script from the resource folder), and showing the
        // window (realizing it, laying it out and drawing its first frame) holds this thread for
        // a few tens of milliseconds. So the window is shown once the editor's page no longer
        // waits for this thread, while the page's script runs in its own process; or, should the
        // page be slow to come, a while after the window was made.
        if (auto path = pathToOpen(args_)) model_->open(*path);
        window_ = makeMainWindow(app_, *model_, [this] {
            firstPaint_();
            beginKeyring();
        });
        if (WindowFrame* frame = WindowFrame::of(window_)) frame->detail().whenEditorUnderWay([this] { presentSoon(); });
        presentDeadline_ = g_timeout_add_once(static_cast<guint>(kPresentDeadline.count()), +[](gpointer self) {
            auto* application = static_cast<Application*>(self);
            application->presentDeadline_ = 0;
            application->presentWindow();
        }, this);
        afterFirstFrame(GTK_WIDGET(window_), [this] {
            firstFrame_();
            if (keyring_->hasBegun()) return;
            // Whether there is a page to paint follows the vault's opening and the selected note.
            vaultWatch_ = model_->session().observe([this](VaultSession::Change) { beginKeyringIfNothingToPaint(); });
            noteWatch_ = model_->editing().observe([this](EditingSession::Change) { beginKeyringIfNothingToPaint(); });
            keyringTimer_ = g_timeout_add_once(static_cast<guint>(kKeyringDelay.count()), +[](gpointer self) {
                auto* application = static_cast<Application*>(self);
                application->keyringTimer_ = 0;
                application->beginKeyring();
            }, this);
            beginKeyringIfNothingToPaint();
        });
        g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    }

    // Shows the window one turn of the loop later, after what WebKit has queued on it.
    void presentSoon() {
        if (presented_ || presentSource_ != 0) return;
        presentSource_ = g_idle_add_full(kPresentPriority, +[](gpointer self) -> gboolean {
            auto* application = static_cast<Application*>(self);
            application->presentSource_ = 0;
            application->presentWindow();
            return G_SOURCE_REMOVE;
        }, this, nullptr);
    }

    // Shows the window the first time; later it is brought to the front by who asks for it.
    void presentWindow() {
        if (presented_) return;
        presented_ = true;
        if (presentSource_ != 0) g_source_remove(presentSource_);
        if (presentDeadline_ != 0) g_source_remove(presentDeadline_);
        presentSource_ = presentDeadline_ = 0;
        if (window_) gtk_window_present(window_);
    }

    // Shows the window now if it was not yet, else brings it to the front.
    void bringWindowForward() {
        if (!presented_) {
            presentWindow();
        } else if (window_) {
            gtk_window_present(window_);
        }
    }

    // A path to open, from this process's arguments or from a later launch. The first makes
    // the window on it; later ones open it in the window, as "Open Vault" does, and bring the
    // window to the front.
    void open(GFile* file) {
        char* path = g_file_get_path(file);
        if (!path) return;
        const fs::path chosen(path);
        g_free(path);
        if (!model_) {
            args_ = {chosen.string()};
            activate();
            return;
        }
        if (!window_) return;
        if (WindowFrame* frame = WindowFrame::of(window_)) frame->openFolder(chosen);
        bringWindowForward();
    }

    // A termination request: the unsaved text is saved, as a close does, but nothing asks (a
    // message, a sheet or a chooser that is open goes with its window), every window goes and
    // the application ends. Text that must not be saved (the note changed on disk) or cannot be
    // (the save fails) goes to a recovery file, named on standard error; when no folder takes it,
    // the text itself goes to standard error (a desktop session's journal keeps it) and the
    // program ends with status 1. Going down waits for the background work under way (a vault
    // being read, a keyring call); should that take longer than a few seconds, the process ends
    // without it, its text already kept.
    void terminate() {
        if (terminating_) return;
        terminating_ = true;
        if (model_ && !model_->keepUnsavedText(true)) {
            model_->printUnsavedText(std::cerr);
            endStatus_ = 1;
        }
        std::thread([status = endStatus_] {
            std::this_thread::sleep_for(kShutdownDeadline);
            std::_Exit(status);
        }).detach();
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w; w = w->next) g_object_ref(w->data);
        for (GList* w = windows; w; w = w->next) {
            gtk_window_destroy(GTK_WINDOW(w->data));
            g_object_unref(w->data);
        }
        g_list_free(windows);
        g_application_quit(G_APPLICATION(app_));
    }

    void beginKeyringIfNothingToPaint() {
        if (!keyring_->hasBegun() && !model_->isLoading() && !model_->selectedNote()) beginKeyring();
    }

    void beginKeyring() {
        if (keyringTimer_ != 0) g_source_remove(keyringTimer_);
        keyringTimer_ = 0;
        // Once begun the keyring stays begun: the watch for "nothing to paint" has done its work.
        vaultWatch_.cancel();
        noteWatch_.cancel();
        keyring_->begin();
    }

    static constexpr std::chrono::seconds kShutdownDeadline{5};
    // Below WebKit's own tasks on the main loop (G_PRIORITY_HIGH_IDLE), above the toolkit's
    // drawing (GDK_PRIORITY_REDRAW).
    static constexpr int kPresentPriority = G_PRIORITY_HIGH_IDLE + 10;
    // The longest the window waits for its editor's page before it is shown.
    static constexpr std::chrono::milliseconds kPresentDeadline{300};
    guint presentSource_ = 0;
    guint presentDeadline_ = 0;
    bool presented_ = false;
    bool terminating_ = false;
    int endStatus_ = 0;  // 1 once unsaved text could be kept nowhere but on standard error

    std::vector<std::string> args_;
    AppModel::Services services_;
    std::shared_ptr<DeferredSecretStore> keyring_;
    guint keyringTimer_ = 0;
    // The executor outlives the model, whose posted work it runs.
    GLibMainExecutor main_;
    std::unique_ptr<AppModel> model_;
    std::unique_ptr<ThemeFollower> theme_;
    Subscription vaultWatch_, noteWatch_;  // until the keyring begins; go before the model
    FirstPaintReport firstPaint_ = FirstPaintReport::fromEnvironment();
    FirstPaintReport firstFrame_ = FirstPaintReport::fromEnvironment(kFirstFrameFileVariable, "first-frame");
    AdwApplication* app_;
    GtkWindow* window_ = nullptr;  // cleared when the window goes
};

}  // namespace

int runApplication(const std::vector<std::string>& args) {
    // The window's local server holds a descriptor per client beside the vault's files, the
    // watcher and the web views: at the usual soft limit a thousand clients would leave none
    // for the vault. Raised before anything opens, so every thread and helper process has it.
    raiseDescriptorLimit();
    const Environment environment = processEnvironment();
    if (!hasDisplay(environment)) {
        std::cerr << kNeedsDisplayMessage;
        return 1;
    }
    applyRenderingDefaults();
    try {
        auto keyring = std::make_shared<DeferredSecretStore>(std::make_shared<SecretServiceStore>());
        Application application(args, systemServices(environment, keyring), keyring);
        return application.run();
    } catch (const Error& e) {
        std::cerr << "welmora: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace welmora
