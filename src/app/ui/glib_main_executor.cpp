/*
 * Runs posted closures on a GLib main context: each post boxes the closure on the heap and makes
 * it the data of a one-shot idle source.
 */
#include "app/ui/glib_main_executor.hpp"

#include <glib.h>

namespace welmora {

namespace {

gboolean runClosure(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    // Removing the source after its one run makes GLib call freeClosure, which deletes the boxed
    // closure.
    return G_SOURCE_REMOVE;
}

void freeClosure(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

GLibMainExecutor::GLibMainExecutor(GMainContext* context)
    : context_(g_main_context_ref(context ? context : g_main_context_default())) {}

GLibMainExecutor::~GLibMainExecutor() { g_main_context_unref(context_); }

void GLibMainExecutor::post(std::function<void()> fn) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, runClosure, new std::function<void()>(std::move(fn)), freeClosure);
    g_source_attach(source, context_);
    g_source_unref(source);
}

}  // namespace welmora
