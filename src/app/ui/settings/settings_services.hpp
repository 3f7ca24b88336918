#pragma once
// What the settings window reaches outside the model: the support address and the opening of
// links. Apart from the settings window so that whoever only hands them on (the application's
// actions) need not include the model.
#include "app/ui/settings/app_info.hpp"
#include "app/ui/web/uri_launcher.hpp"

#include <string>

namespace welmora {

// The settings window's ties to the system; tests replace them.
struct SettingsServices {
    // The address the About page offers for support mail; its row is hidden while it is empty.
    std::string supportAddress = AppInfo::supportAddress();
    // Opens the support mail's mailto: address (default: GIO's default application).
    UriLauncher openURI = defaultUriLauncher();
};

}  // namespace welmora
