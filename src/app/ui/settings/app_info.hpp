#pragma once
// What the About page says about the application: its name, its version and where support mail
// goes. The version and the support address are settings of the build (the project version and
// WELMORA_SUPPORT_EMAIL, empty unless the packager sets one).
#include "app/ui/web/uri_launcher.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace welmora::AppInfo {

// "Welmora".
std::string appName();
// The project version of this build, or "—" when the build gave none.
std::string version();
// The support address of this build; "" when none was configured.
std::string supportAddress();

// "mailto:" + address + "?subject=" + the subject "<name> <version> — Support", percent-encoded
// as a query allows; nothing when the address is empty or the result is no valid address.
std::optional<std::string> supportMailURI(std::string_view address);

// Opens a new mail to `address` in the user's mail program; does nothing when there is no valid
// mailto: address to open.
void contactSupport(std::string_view address, const UriLauncher& launch);

}  // namespace welmora::AppInfo
