#include "app/ui/settings/app_info.hpp"

#include <glib.h>

#ifndef WELMORA_VERSION
#define WELMORA_VERSION ""
#endif
#ifndef WELMORA_SUPPORT_EMAIL
#define WELMORA_SUPPORT_EMAIL ""
#endif

namespace welmora::AppInfo {

std::string appName() { return "Welmora"; }

std::string version() {
    const std::string value = WELMORA_VERSION;
    return value.empty() ? "—" : value;
}

std::string supportAddress() { return WELMORA_SUPPORT_EMAIL; }

std::optional<std::string> supportMailURI(std::string_view address) {
    if (address.empty()) return std::nullopt;
    // The address goes into the URI as it is: only characters a mailto: address may hold
    // unencoded are accepted (no spaces, no control characters, no query of its own).
    for (char c : address) {
        if (!g_ascii_isalnum(c) && std::string_view("-._~!$'()*+,;=:@%").find(c) == std::string_view::npos) return std::nullopt;
    }
    const std::string subject = appName() + " " + version() + " — Support";
    // Unreserved characters stay as they are, and so do the sub-delimiters, ":", "@", "/" and
    // "?", which a query may hold; everything else (spaces, the dash, other non-ASCII) is encoded.
    char* encoded = g_uri_escape_string(subject.c_str(), "!$&'()*+,;=:@/?", FALSE);
    const std::string uri = "mailto:" + std::string(address) + "?subject=" + (encoded ? encoded : subject);
    g_free(encoded);
    if (!g_uri_is_valid(uri.c_str(), G_URI_FLAGS_NONE, nullptr)) return std::nullopt;
    return uri;
}

void contactSupport(std::string_view address, const UriLauncher& launch) {
    if (auto uri = supportMailURI(address); uri && launch) launch(*uri);
}

}  // namespace welmora::AppInfo
