#pragma once
// "Show in Files": asks the desktop's file manager over D-Bus (org.freedesktop.FileManager1
// ShowItems) to show a file selected in its folder; when no file manager answers, the folder
// opens in the default application instead. Addresses are built from the path by GIO and handed
// over as data: nothing passes through a shell.
#include "app/ui/web/uri_launcher.hpp"

#include <filesystem>

namespace welmora {

// Asynchronous; a file that no longer exists is still handed over, and nothing is reported.
// `openFolder` gets the folder's file:// address when the file manager cannot be reached.
void showInFiles(const std::filesystem::path& file, UriLauncher openFolder);

}  // namespace welmora
