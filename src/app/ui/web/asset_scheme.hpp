#pragma once
// The "welmora-asset" URL scheme: pages load the resource folder's scripts, style sheets, fonts
// and images through it. Only the last path component of an address counts; the host and any
// folders are ignored, so welmora-asset://assets/cm6.js and welmora-asset://x/y/cm6.js both name
// the file cm6.js.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

typedef struct _WebKitWebView WebKitWebView;

namespace welmora {

inline constexpr const char* kAssetScheme = "welmora-asset";

// Registers the scheme on WebKit's default web context, secure and CORS-enabled, answering from
// the resource folder (Resources::bundleFolder()). WebKit registers schemes per context and only
// once, so every later call does nothing. Every web view of the program uses the default
// context; each host calls this before it creates its view.
void registerAssetScheme();

// Calls `fn` once, on the main thread, right after the scheme has answered the next request of a
// page in `view` (with the file, a 404 or an error). A page that asks the scheme for a file waits
// for this thread to answer; this tells when that wait is over. A later call replaces a `fn` not
// yet called; a `fn` never called goes with the view.
void afterNextAnswerTo(WebKitWebView* view, std::function<void()> fn);

// The file name an asset address asks for: its last path component, percent-decoded. Absent when
// the address does not parse or the decoded name is not a plain file name (a separator, a leading
// dot, a control character), so "..%2Freader.css" and "%2e%2e" never reach the folder.
std::optional<std::string> assetNameFromURI(std::string_view uri);

}  // namespace welmora
