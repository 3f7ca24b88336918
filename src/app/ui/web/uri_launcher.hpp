#pragma once
// How the reader hands a web address to the user's default application.
#include <functional>
#include <string>

namespace welmora {

using UriLauncher = std::function<void(const std::string& uri)>;

// GIO's default-application launch, asynchronous; never a shell. A failure to launch is logged
// as a warning and otherwise ignored.
UriLauncher defaultUriLauncher();

}  // namespace welmora
