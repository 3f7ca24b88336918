#pragma once
// Helpers for the web view tests: the toolkit started once, the main loop iterated until a
// condition holds, scripts evaluated in a page, windows shown on the virtual display, keys and
// clicks sent through xdotool.
#include <adwaita.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <gtest/gtest.h>

#include "main_loop.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace welmora::testing {

// gtk_init and adw_init, once per process.
inline void startToolkit() {
    static bool started = [] {
        gtk_init();
        adw_init();
        return true;
    }();
    (void)started;
}

// Lets whatever is queued run: iterates until the context has nothing ready.
inline void drainEvents() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

namespace detail {
struct ScriptOutcome {
    bool done = false;
    std::string json;
    std::string error;
};
inline void finishScript(GObject* source, GAsyncResult* result, gpointer data, bool async) {
    auto* out = static_cast<ScriptOutcome*>(data);
    GError* error = nullptr;
    JSCValue* value = async ? webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error)
                            : webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!value) {
        out->error = error->message;
        g_error_free(error);
    } else {
        char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        out->json = json ? json : "null";
        g_free(json);
        g_object_unref(value);
    }
    out->done = true;
}
inline std::string awaitScript(ScriptOutcome& outcome, const std::string& script) {
    EXPECT_TRUE(iterateUntil([&] { return outcome.done; })) << script;
    EXPECT_EQ(outcome.error, "") << script;
    return outcome.json;
}
}  // namespace detail

// Runs `script` in the page and answers its result as JSON ("null" for undefined); a script
// error fails the test and answers "".
inline std::string evaluate(WebKitWebView* view, const std::string& script) {
    detail::ScriptOutcome outcome;
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* s, GAsyncResult* r, gpointer d) { detail::finishScript(s, r, d, false); }, &outcome);
    return detail::awaitScript(outcome, script);
}

// Runs `body` as the body of an async function in the page and answers what it returns, once
// its promise settled, as JSON.
inline std::string evaluateAsync(WebKitWebView* view, const std::string& body) {
    detail::ScriptOutcome outcome;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* s, GAsyncResult* r, gpointer d) { detail::finishScript(s, r, d, true); }, &outcome);
    return detail::awaitScript(outcome, body);
}

// Evaluates `script` until it gives `expected` (as JSON); false when it never does.
inline bool evaluatesTo(WebKitWebView* view, const std::string& script, const std::string& expected) {
    return iterateUntil([&] { return evaluate(view, script) == expected; });
}

// Counts a web view's started and finished loads for as long as it lives.
class LoadCounter {
public:
    explicit LoadCounter(GtkWidget* view) : view_(view) {
        g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                             auto* counter = static_cast<LoadCounter*>(self);
                             if (event == WEBKIT_LOAD_STARTED) ++counter->started_;
                             if (event == WEBKIT_LOAD_FINISHED) ++counter->finished_;
                         }),
                         this);
    }
    ~LoadCounter() { g_signal_handlers_disconnect_by_data(view_, this); }
    LoadCounter(const LoadCounter&) = delete;
    LoadCounter& operator=(const LoadCounter&) = delete;
    int started() const { return started_; }
    int finished() const { return finished_; }
    // Waits until `n` loads have finished in all.
    bool waitFor(int n) {
        return iterateUntil([&] { return finished_ >= n; });
    }

private:
    GtkWidget* view_;
    int started_ = 0;
    int finished_ = 0;
};

// A toplevel window holding `child`, shown and mapped; destroyed with the object.
class ShownWindow {
public:
    ShownWindow(GtkWidget* child, const std::string& title, int width = 800, int height = 600) {
        window_ = gtk_window_new();
        g_object_ref_sink(window_);
        gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
        gtk_window_set_child(GTK_WINDOW(window_), child);
        gtk_window_present(GTK_WINDOW(window_));
        EXPECT_TRUE(iterateUntil([&] { return gtk_widget_get_mapped(child); }));
    }
    ~ShownWindow() {
        gtk_window_set_child(GTK_WINDOW(window_), nullptr);
        gtk_window_destroy(GTK_WINDOW(window_));
        g_object_unref(window_);
    }
    ShownWindow(const ShownWindow&) = delete;
    ShownWindow& operator=(const ShownWindow&) = delete;
    GtkWidget* window() const { return window_; }

private:
    GtkWidget* window_;
};

// Runs xdotool with `args` while the main loop keeps running; true when it exits 0.
inline bool xdotool(const std::vector<std::string>& args) {
    std::vector<const char*> argv{"xdotool"};
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    GError* error = nullptr;
    GSubprocess* process = g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_NONE, &error);
    if (!process) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return false;
    }
    bool exited = false;
    g_subprocess_wait_async(process, nullptr, +[](GObject*, GAsyncResult*, gpointer done) { *static_cast<bool*>(done) = true; },
                            &exited);
    bool ok = iterateUntil([&] { return exited; }) && g_subprocess_get_if_exited(process) &&
              g_subprocess_get_exit_status(process) == 0;
    g_object_unref(process);
    return ok;
}

}  // namespace welmora::testing
