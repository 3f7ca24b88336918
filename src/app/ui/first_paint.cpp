#include "app/ui/first_paint.hpp"

#include "kit/support/error.hpp"
#include "kit/support/files.hpp"

#include <gtk/gtk.h>

#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>

namespace welmora {

FirstPaintReport FirstPaintReport::fromEnvironment(const char* variable, std::string label) {
    const char* file = std::getenv(variable);
    if (!file || file[0] == '\0') return FirstPaintReport(std::nullopt, std::move(label));
    return FirstPaintReport(std::filesystem::path(file), std::move(label));
}

void FirstPaintReport::operator()() {
    if (done_) return;
    done_ = true;
    if (!file_) return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long micros = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    try {
        files::writeAtomically(*file_, label_ + " " + std::to_string(micros) + "\n");
    } catch (const Error& e) {
        std::cerr << "welmora: " << e.what() << "\n";
    }
}

namespace {

// Waits for the frame clock's "after-paint" of the first frame the widget takes part in.
struct FrameWait {
    std::function<void()> fn;
    gulong handler = 0;
};

void onAfterPaint(GdkFrameClock* clock, gpointer data) {
    auto* wait = static_cast<FrameWait*>(data);
    auto fn = std::move(wait->fn);
    g_signal_handler_disconnect(clock, wait->handler);  // frees `wait`
    fn();
}

gboolean onFirstTick(GtkWidget* widget, GdkFrameClock* clock, gpointer data) {
    (void)widget;
    auto* wait = new FrameWait{std::move(*static_cast<std::function<void()>*>(data))};
    wait->handler = g_signal_connect_data(
        clock, "after-paint", G_CALLBACK(onAfterPaint), wait,
        [](gpointer p, GClosure*) { delete static_cast<FrameWait*>(p); }, GConnectFlags(0));
    return G_SOURCE_REMOVE;
}

}  // namespace

void afterFirstFrame(GtkWidget* widget, std::function<void()> fn) {
    // A tick callback runs in the update phase of the first frame after the widget is mapped; the
    // same frame's paint phase follows it.
    gtk_widget_add_tick_callback(widget, onFirstTick, new std::function<void()>(std::move(fn)),
                                 [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

}  // namespace welmora
