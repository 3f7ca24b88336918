#pragma once
// The application a window test runs in: registered as the program registers its own, and its
// windows destroyed at the end of the case.
#include <adwaita.h>
#include <gtest/gtest.h>

#include <string>

namespace welmora::testing {

// A registered application; a failed registration fails the test and answers null. A registered
// application exports its interface on the session bus under a path made from its id, and the
// export outlives the test that made it, so every application of one process gets an id of its
// own: several tests then run in one process (a `--gtest_filter` naming several). The resources
// are still found where the program's own application finds them.
inline AdwApplication* registeredApplication() {
    static int made = 0;
    const std::string id = "org.welmora.Welmora.Test" + std::to_string(++made);
    AdwApplication* app = adw_application_new(id.c_str(), G_APPLICATION_NON_UNIQUE);
    g_application_set_resource_base_path(G_APPLICATION(app), "/org/welmora/Welmora");
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(app), nullptr, &error)) {
        ADD_FAILURE() << "the application could not register: " << (error ? error->message : "");
        if (error) g_error_free(error);
        g_object_unref(app);
        return nullptr;
    }
    return app;
}

// Destroys every window the application still has.
inline void destroyWindows(AdwApplication* app) {
    if (!app) return;
    while (GList* windows = gtk_application_get_windows(GTK_APPLICATION(app))) {
        gtk_window_destroy(GTK_WINDOW(windows->data));
    }
}

}  // namespace welmora::testing
