/*
 * Hands an address to GIO's asynchronous default-application launch; the completion logs any
 * failure as a warning.
 */
#include "app/ui/web/uri_launcher.hpp"

#include <gio/gio.h>

namespace welmora {

namespace {

void launched(GObject*, GAsyncResult* result, gpointer uri) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
        g_warning("Could not open %s: %s", static_cast<char*>(uri), error->message);
        g_error_free(error);
    }
    // Frees the copy of the address made at launch, on success and on failure alike.
    g_free(uri);
}

}  // namespace

UriLauncher defaultUriLauncher() {
    return [](const std::string& uri) {
        g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, launched, g_strdup(uri.c_str()));
    };
}

}  // namespace welmora
