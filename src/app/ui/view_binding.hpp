#pragma once
// How a view object is tied to GTK: the view's root widget owns it, and every signal the view
// connects goes through its `ViewSignals`, which disconnects them when the view goes.
//
//     class ThemeRow {
//     public:
//         explicit ThemeRow(AppModel& model) : root_(adw_combo_row_new()) {
//             signals_.connect<&ThemeRow::selected>(root_, "notify::selected", this);
//         }
//     private:
//         void selected(GObject* row, GParamSpec*) { ... }
//         ViewSignals signals_;
//     };
//     GtkWidget* row = attachView(std::make_unique<ThemeRow>(model))->root();
//
// A handler is a member function taking the signal's arguments without the trailing user data;
// the one cast from `gpointer` back to the view is made here, not in each callback. Handlers
// that need none of the signal's arguments may be given as a plain function object instead.
//
// A timer or an idle callback of the main loop that a view keeps goes through a `ViewSource`,
// which removes it when the view goes:
//
//     progress_.every(std::chrono::milliseconds(200), [this] { showProgress(); return true; });
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <typeinfo>
#include <utility>
#include <vector>

namespace welmora {

// The signal handlers one view connected; all of them are disconnected when this goes (those of
// objects already finalized are passed over).
class ViewSignals {
public:
    ViewSignals() = default;
    ~ViewSignals() { disconnectAll(); }
    ViewSignals(const ViewSignals&) = delete;
    ViewSignals& operator=(const ViewSignals&) = delete;

    // Connects `Method` of `view` to `signal` of `instance`. `Method` takes the signal's
    // arguments (the emitting object first) without the user data.
    template <auto Method, typename View>
    void connect(gpointer instance, const char* signal, View* view) {
        const GCallback callback = trampoline<Method, View>(Method);
        remember(instance, g_signal_connect(instance, signal, callback, view));
    }

    // Connects an action that needs none of the signal's arguments (a button's "clicked", an
    // entry's "changed"). Its return value, for signals that want one, is FALSE.
    void connect(gpointer instance, const char* signal, std::function<void()> action) {
        auto* held = new std::function<void()>(std::move(action));
        // Swapped: the action comes first and the arguments after it are left unread.
        remember(instance, g_signal_connect_data(
                               instance, signal, G_CALLBACK(+[](gpointer data) -> gboolean {
                                   (*static_cast<std::function<void()>*>(data))();
                                   return FALSE;
                               }),
                               held,
                               [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
                               G_CONNECT_SWAPPED));
    }

    void disconnectAll() {
        for (auto& handler : handlers_) {
            if (GObject* object = static_cast<GObject*>(g_weak_ref_get(&handler->object))) {
                if (g_signal_handler_is_connected(object, handler->id)) g_signal_handler_disconnect(object, handler->id);
                g_object_unref(object);
            }
            g_weak_ref_clear(&handler->object);
        }
        handlers_.clear();
    }

private:
    struct Handler {
        GWeakRef object;
        gulong id = 0;
    };

    void remember(gpointer instance, gulong id) {
        auto handler = std::make_unique<Handler>();
        g_weak_ref_init(&handler->object, instance);
        handler->id = id;
        handlers_.push_back(std::move(handler));
    }

    template <auto Method, typename View, typename Result, typename... Args>
    static GCallback trampoline(Result (View::*)(Args...)) {
        return G_CALLBACK(+[](Args... args, gpointer self) -> Result {
            return (static_cast<View*>(self)->*Method)(args...);
        });
    }

    std::vector<std::unique_ptr<Handler>> handlers_;  // GWeakRef may not move
};

// One timer or idle callback on the main loop that a view (or another object of the main thread)
// keeps: removed when this goes, or when another is started in its place. One that has run its
// last (a callback run once, a repeating one that answered false) forgets its source at once, so
// the source is never removed twice and pending() is false inside that last call, where it may
// start the next. This may go from inside its own callback.
class ViewSource {
public:
    ViewSource() = default;
    ~ViewSource() { cancel(); }
    ViewSource(const ViewSource&) = delete;
    ViewSource& operator=(const ViewSource&) = delete;

    // Calls `tick` every `interval` until it answers false.
    void every(std::chrono::milliseconds interval, std::function<bool()> tick) {
        start(interval, G_PRIORITY_DEFAULT, std::move(tick), false);
    }
    // Calls `action` once, `delay` from now.
    void after(std::chrono::milliseconds delay, std::function<void()> action) {
        start(delay, G_PRIORITY_DEFAULT, once(std::move(action)), true);
    }
    // Calls `action` once, when the loop has nothing above `priority` to do.
    void idle(int priority, std::function<void()> action) { start(std::nullopt, priority, once(std::move(action)), true); }

    // Whether a callback is waiting: started, neither cancelled nor run its last.
    bool pending() const { return id_ != 0; }

    // Removes the waiting callback, if any.
    void cancel() {
        if (id_ == 0) return;
        held_->owner = nullptr;
        held_ = nullptr;
        g_source_remove(std::exchange(id_, 0));
    }

private:
    // What the source holds: the callback and, while it is this one's, the owner. GLib deletes it
    // when the source goes, after a call under way has returned.
    struct Held {
        ViewSource* owner;
        std::function<bool()> call;
        bool once;
    };

    static std::function<bool()> once(std::function<void()> action) {
        return [action = std::move(action)] {
            action();
            return false;
        };
    }

    void start(std::optional<std::chrono::milliseconds> interval, int priority, std::function<bool()> call, bool runsOnce) {
        cancel();
        auto* held = new Held{this, std::move(call), runsOnce};
        const GSourceFunc dispatch = +[](gpointer data) -> gboolean {
            auto* held = static_cast<Held*>(data);
            // A callback run once is forgotten before it runs.
            if (held->once && held->owner) held->owner->forget();
            const bool again = held->call();
            // `held` lives on until this returns, even when its owner went during the call.
            if (!again && held->owner) held->owner->forget();
            return again ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        };
        const GDestroyNotify release = +[](gpointer data) {
            auto* held = static_cast<Held*>(data);
            if (held->owner) held->owner->forget();
            delete held;
        };
        id_ = interval ? g_timeout_add_full(priority, static_cast<guint>(interval->count()), dispatch, held, release)
                       : g_idle_add_full(priority, dispatch, held, release);
        held_ = held;
    }

    void forget() {
        held_->owner = nullptr;
        held_ = nullptr;
        id_ = 0;
    }

    guint id_ = 0;
    Held* held_ = nullptr;  // the waiting source's, while id_ is set
};

// Gives `view` to its root widget (`view->root()`): the view is deleted when that widget is
// destroyed (or finalized without that), so it never outlives it. Answers the view.
// The key under which a root widget holds its view: one per kind of view.
template <typename View>
GQuark viewKey() {
    static const GQuark key = g_quark_from_static_string(typeid(View).name());
    return key;
}

template <typename View>
View* attachView(std::unique_ptr<View> owned) {
    View* view = owned.release();
    GtkWidget* root = view->root();
    static const GQuark key = viewKey<View>();
    g_object_set_qdata_full(G_OBJECT(root), key, view, [](gpointer data) { delete static_cast<View*>(data); });
    g_signal_connect(root, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                         g_object_set_qdata(G_OBJECT(widget), key, nullptr);
                     }),
                     nullptr);
    return view;
}

// The view of kind `View` that `widget` holds as its root; null for another widget, or once the
// widget was destroyed.
template <typename View>
View* attachedView(GtkWidget* widget) {
    return widget ? static_cast<View*>(g_object_get_qdata(G_OBJECT(widget), viewKey<View>())) : nullptr;
}

}  // namespace welmora
