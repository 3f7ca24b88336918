#pragma once
// Runs the default GLib main context until a condition holds. The bound is generous and only a
// broken program reaches it: then the wait answers false and the test fails on that.
#include <glib.h>

#include <functional>

namespace welmora::testing {

inline bool iterateUntil(const std::function<bool()>& done, guint boundSeconds = 60) {
    bool expired = false;
    const guint timer = g_timeout_add_seconds(
        boundSeconds,
        +[](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &expired);
    while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
    if (!expired) g_source_remove(timer);
    return done();
}

}  // namespace welmora::testing
