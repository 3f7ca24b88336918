/*
 * Asks the session bus's FileManager1 service to show one file selected in its folder, and hands
 * the parent folder's address to `openFolder` when the bus cannot be reached or the call returns
 * an error. A heap `Pending` carries that address and the launcher from `showInFiles` into the
 * reply callback, which owns it from then on and frees it on either outcome.
 */
#include "app/ui/sidebar/show_in_files.hpp"

#include <gio/gio.h>

#include <memory>
#include <string>
#include <utility>

namespace welmora {

namespace {

std::string fileURI(const std::filesystem::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    // GIO may return no address; the empty text then stops `fallBack` from launching anything.
    std::string text = uri ? uri : "";
    g_free(uri);
    g_object_unref(file);
    return text;
}

struct Pending {
    std::string folderURI;
    UriLauncher openFolder;
};

// Consumes `pending`; nothing happens when there is no launcher or the folder address is empty.
void fallBack(std::unique_ptr<Pending> pending) {
    if (pending->openFolder && !pending->folderURI.empty()) pending->openFolder(pending->folderURI);
}

}  // namespace

void showInFiles(const std::filesystem::path& file, UriLauncher openFolder) {
    // The folder's address is made now, because the reply callback no longer has the path.
    auto pending = std::make_unique<Pending>(Pending{fileURI(file.parent_path()), std::move(openFolder)});
    const std::string uri = fileURI(file);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        fallBack(std::move(pending));
        return;
    }
    const char* uris[] = {uri.c_str(), nullptr};
    g_dbus_connection_call(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
        g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            // Takes back the `Pending` released below, so it is freed whether the call succeeds or
            // fails.
            std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (reply) {
                g_variant_unref(reply);
                return;
            }
            g_clear_error(&error);
            fallBack(std::move(pending));
        },
        pending.release());
    g_object_unref(bus);
}

}  // namespace welmora
