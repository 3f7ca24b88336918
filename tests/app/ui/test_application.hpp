#pragma once
// The application a window test runs in: registered as the program registers its own (a
// process registers it once, so each test case runs in its own process), and its windows
// destroyed at the end of the case.
#include <adwaita.h>
#include <gtest/gtest.h>

namespace welmora::testing {

// A registered application; a failed registration fails the test and answers null.
inline AdwApplication* registeredApplication() {
    AdwApplication* app = adw_application_new("org.welmora.Welmora", G_APPLICATION_NON_UNIQUE);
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
