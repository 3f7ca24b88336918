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
#include "app/ui/view_binding.hpp"
#include "app/ui/application_actions.hpp"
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

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>
#include <unistd.h>

namespace welmora {

namespace {

namespace fs = std::filesystem;

constexpr const char* kApplicationID = "org.welmora.Welmora";

// How a launch hands its path to the instance that runs already: a method of Welmora's own on
// the application's name, whose answer says whether the path was taken. GApplication's own
// hand-off is sent without waiting for an answer, so a launch that reached an instance on its
// way out (after a SIGTERM, or its window closing) ended with status 0 and nothing opened it.
constexpr const char* kLaunchObject = "/org/welmora/Welmora/Launch";
constexpr const char* kLaunchInterface = "org.welmora.Launch";
constexpr const char* kLaunchIntrospection =
    "<node><interface name='org.welmora.Launch'><method name='Open'>"
    "<arg type='s' name='path' direction='in'/><arg type='b' name='taken' direction='out'/>"
    "</method></interface></node>";
// How long a launch waits for the running instance to answer, and for an instance on its way
// out to let its name go.
constexpr int kHandOffTimeoutMs = 25000;
constexpr std::chrono::seconds kTakeOverDeadline{10};

// A termination request (SIGTERM, SIGINT), set from the signal handler the moment it arrives,
// before the main loop gets to it: a hand-off that comes after it is refused.
std::atomic<bool> endRequested{false};
// The pipe the signal handler wakes the main loop through (its write end), or -1.
std::atomic<int> endWakeFd{-1};

extern "C" void onEndSignal(int) {
    const int saved = errno;
    endRequested.store(true);
    if (const int fd = endWakeFd.load(); fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = saved;
}

// What became of a launch's hand-off: the running instance took it or refused it (it is on its
// way out), no instance runs, the one that runs knows no such hand-off (another build), or it did
// not answer in time.
enum class HandOff { taken, ending, none, unknown, silent };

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
        : args_(std::move(args)), services_(std::move(services)), keyring_(std::move(keyring)) {
        makeApplication();
    }

    ~Application() {
        presentSource_.cancel();
        presentDeadline_.cancel();
        if (window_) g_signal_handlers_disconnect_by_data(window_, this);
        // What is still queued for the keyring (a new agent key to keep) is written on the way out.
        beginKeyring();
        theme_.reset();
        model_.reset();
        if (launchObject_ != 0) g_dbus_connection_unregister_object(bus_, launchObject_);
        if (bus_) g_object_unref(bus_);
        g_object_unref(app_);
    }

    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    int run() {
        // An interrupt or a termination request ends the application whatever it shows. The
        // handler marks the request at once and wakes the main loop, which ends the application
        // before anything else it has to do.
        int wake[2];
        if (!g_unix_open_pipe(wake, FD_CLOEXEC, nullptr)) return 1;
        g_unix_set_fd_nonblocking(wake[0], TRUE, nullptr);
        g_unix_set_fd_nonblocking(wake[1], TRUE, nullptr);
        endWakeFd.store(wake[1]);
        struct sigaction action{};
        action.sa_handler = onEndSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        struct sigaction previousInterrupt{}, previousTerminate{};
        sigaction(SIGINT, &action, &previousInterrupt);
        sigaction(SIGTERM, &action, &previousTerminate);
        const guint woken = g_unix_fd_add_full(G_PRIORITY_HIGH, wake[0], G_IO_IN, +[](int fd, GIOCondition, gpointer self) -> gboolean {
            char drained[16];
            while (::read(fd, drained, sizeof drained) > 0) {
            }
            static_cast<Application*>(self)->terminate();
            return G_SOURCE_CONTINUE;
        }, this, nullptr);

        const int status = runUnique();

        g_source_remove(woken);
        sigaction(SIGINT, &previousInterrupt, nullptr);
        sigaction(SIGTERM, &previousTerminate, nullptr);
        endWakeFd.store(-1);
        ::close(wake[0]);
        ::close(wake[1]);
        return status != 0 ? status : endStatus_;
    }

private:
    // The application object, unique on the session bus, with its signals.
    void makeApplication() {
        app_ = adw_application_new(kApplicationID, G_APPLICATION_HANDLES_OPEN);
        g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                             static_cast<Application*>(self)->activate();
                         }),
                         this);
        g_signal_connect(app_, "open", G_CALLBACK(+[](GApplication*, GFile** files, int count, const char*, gpointer self) {
                             if (count > 0) static_cast<Application*>(self)->open(files[0]);
                         }),
                         this);
    }

    // Runs the application as the session's one instance. GApplication sees the program name
    // and at most the one path our own scan chose. When an instance runs already, this launch
    // hands it that path (it opens it and comes to the front) and ends with status 0; when that
    // instance is on its way out, it refuses, lets its name go, and this launch takes its place.
    int runUnique() {
        char name[] = "welmora";
        const std::optional<fs::path> path = pathToOpen(args_);
        std::string pathArgument = path ? path->string() : std::string();
        char* argv[] = {name, path ? pathArgument.data() : nullptr, nullptr};
        // The launch method is in place on the connection before the name is asked for, so no
        // launch finds the name without it.
        exportLaunchMethod();
        // Counted from the first refusal: how long an instance on its way out may keep its name.
        std::optional<std::chrono::steady_clock::time_point> deadline;
        while (true) {
            // Asked to end while it waited for the running instance: nothing to open.
            if (endRequested.load()) return 0;
            HandOff answer = handOff(pathArgument);
            if (answer == HandOff::taken) return 0;
            if (answer == HandOff::silent) {
                std::cerr << "welmora: the running Welmora window does not answer\n";
                return 1;
            }
            if (answer == HandOff::none || answer == HandOff::unknown) {
                // No instance (or one of another build, which GApplication's own hand-off
                // reaches): register. Should another launch take the name first, it is a
                // starting instance, and GApplication's hand-off reaches it too.
                GError* error = nullptr;
                if (g_application_register(G_APPLICATION(app_), nullptr, &error)) break;
                // The name's owner did not answer a second instance's registration: on its way out.
                answer = answerOf(error);
                g_error_free(error);
                if (answer == HandOff::silent) {
                    std::cerr << "welmora: the running Welmora window does not answer\n";
                    return 1;
                }
                g_signal_handlers_disconnect_by_data(app_, this);
                g_object_unref(app_);
                makeApplication();
            }
            if (!deadline) deadline = std::chrono::steady_clock::now() + kTakeOverDeadline;
            if (std::chrono::steady_clock::now() > *deadline) {
                std::cerr << "welmora: the running Welmora window did not end\n";
                return 1;
            }
            // Once the ending instance has let its name go, this launch takes it.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return g_application_run(G_APPLICATION(app_), path ? 2 : 1, argv);
    }

    // Offers `path` ("" to come to the front) to the instance that owns the name.
    HandOff handOff(const std::string& path) {
        if (!bus_) return HandOff::none;
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus_, kApplicationID, kLaunchObject, kLaunchInterface, "Open",
                                                      g_variant_new("(s)", path.c_str()), G_VARIANT_TYPE("(b)"),
                                                      G_DBUS_CALL_FLAGS_NO_AUTO_START, kHandOffTimeoutMs, nullptr, &error);
        if (reply) {
            gboolean taken = FALSE;
            g_variant_get(reply, "(b)", &taken);
            g_variant_unref(reply);
            return taken ? HandOff::taken : HandOff::ending;
        }
        HandOff answer = answerOf(error);
        if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
            g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
            g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE))
            answer = HandOff::unknown;
        g_error_free(error);
        return answer;
    }

    // What a failed call to the running instance says of it: it did not answer in time, or it
    // is gone or going (it let its name go meanwhile, or ended before it answered).
    static HandOff answerOf(const GError* error) {
        if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
            g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
            return HandOff::none;
        const bool timedOut = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
                              g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
                              g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT);
        return timedOut ? HandOff::silent : HandOff::ending;
    }

    // Answers launches that find this instance running: it takes their path (or comes to the
    // front) unless it is on its way out.
    void exportLaunchMethod() {
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!bus_) return;  // no session bus: no other instance to hear from either
        static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kLaunchIntrospection, nullptr);
        static const GDBusInterfaceVTable vtable = {
            +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                GDBusMethodInvocation* invocation, gpointer self) {
                const char* path = nullptr;
                g_variant_get(parameters, "(&s)", &path);
                const bool taken = static_cast<Application*>(self)->takeLaunch(path);
                g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", taken));
            },
            nullptr, nullptr, {}};
        launchObject_ = g_dbus_connection_register_object(bus_, kLaunchObject, info->interfaces[0], &vtable, this, nullptr, nullptr);
    }

    // A launch's path ("" for none), from another process. Refused once this instance is on its
    // way out: asked to end, or its window gone.
    bool takeLaunch(const std::string& path) {
        if (endRequested.load() || terminating_ || windowGone_) return false;
        if (path.empty()) {
            activate();
        } else {
            GFile* file = g_file_new_for_path(path.c_str());
            open(file);
            g_object_unref(file);
        }
        return true;
    }

    // This instance is on its way out: the session's name goes now, so that a launch from here
    // on becomes the new instance instead of handing its path to this one.
    void giveUpName() {
        if (nameGivenUp_ || !bus_) return;
        nameGivenUp_ = true;
        g_dbus_connection_call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                               g_variant_new("(s)", kApplicationID), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                               nullptr);
        g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    }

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
        presentDeadline_.after(kPresentDeadline, [this] { presentWindow(); });
        afterFirstFrame(GTK_WIDGET(window_), [this] {
            firstFrame_();
            if (keyring_->hasBegun()) return;
            // Whether there is a page to paint follows the vault's opening and the selected note.
            vaultWatch_ = model_->session().observe([this](VaultSession::Change) { beginKeyringIfNothingToPaint(); });
            noteWatch_ = model_->editing().observe([this](EditingSession::Change) { beginKeyringIfNothingToPaint(); });
            keyringTimer_.after(kKeyringDelay, [this] { beginKeyring(); });
            beginKeyringIfNothingToPaint();
        });
        // The window goes once: the application ends with it.
        g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                             auto* application = static_cast<Application*>(self);
                             application->window_ = nullptr;
                             application->windowGone_ = true;
                             application->giveUpName();
                         }),
                         this);
    }

    // Shows the window one turn of the loop later, after what WebKit has queued on it.
    void presentSoon() {
        if (presented_ || presentSource_.pending()) return;
        presentSource_.idle(kPresentPriority, [this] { presentWindow(); });
    }

    // Shows the window the first time; later it is brought to the front by who asks for it.
    void presentWindow() {
        if (presented_) return;
        presented_ = true;
        presentSource_.cancel();
        presentDeadline_.cancel();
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
    // message, a sheet or a chooser that is open goes with its window), the vault's indexes are
    // kept for the next start (what changed since they were last kept, in a time that does not
    // grow with the vault), every window goes and the application ends. Text that must not be
    // saved (the note changed on disk) or cannot be (the save fails) goes to a recovery file,
    // named on standard error; when no folder takes it, the text itself goes to standard error
    // (a desktop session's journal keeps it) and the program ends with status 1. Going down
    // waits for the background work under way (a vault being read, a keyring call); should that
    // take longer than a few seconds, the process ends without it, its text already kept.
    void terminate() {
        if (terminating_) return;
        terminating_ = true;
        giveUpName();
        if (model_ && !model_->keepUnsavedText(true)) {
            model_->printUnsavedText(std::cerr);
            endStatus_ = 1;
        }
        // The vault's indexes are kept for the next start while the windows go (after the save
        // just made has updated them): only what changed, so that it fits in the time left.
        if (model_) model_->keepIndexesForAQuickEnd();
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
        keyringTimer_.cancel();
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
    ViewSource presentSource_;
    ViewSource presentDeadline_;
    bool presented_ = false;
    bool terminating_ = false;
    int endStatus_ = 0;  // 1 once unsaved text could be kept nowhere but on standard error

    std::vector<std::string> args_;
    AppModel::Services services_;
    std::shared_ptr<DeferredSecretStore> keyring_;
    ViewSource keyringTimer_;
    // The executor outlives the model, whose posted work it runs.
    GLibMainExecutor main_;
    std::unique_ptr<AppModel> model_;
    std::unique_ptr<ThemeFollower> theme_;
    Subscription vaultWatch_, noteWatch_;  // until the keyring begins; go before the model
    FirstPaintReport firstPaint_ = FirstPaintReport::fromEnvironment();
    FirstPaintReport firstFrame_ = FirstPaintReport::fromEnvironment(kFirstFrameFileVariable, "first-frame");
    AdwApplication* app_ = nullptr;
    GtkWindow* window_ = nullptr;  // cleared when the window goes
    bool windowGone_ = false;
    GDBusConnection* bus_ = nullptr;  // the session bus, where launches find this instance
    guint launchObject_ = 0;
    bool nameGivenUp_ = false;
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
