/*
 * Stores cookies from Set-Cookie headers and builds the Cookie header for later requests, matching
 * by domain, path and secure flag. receive parses each header's name=value pair and attributes
 * against the response address. It replaces any stored cookie with the same name, domain and path,
 * and drops the cookie instead when it is expired. header picks the cookies a request address may
 * carry and orders them by path length. Both first turn the address into a CookieTarget and do
 * nothing when that fails.
 */
#include "kit/support/cookie_jar.hpp"

#include "kit/support/curl_library.hpp"
#include "kit/support/text.hpp"
#include "kit/support/url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

namespace welmora::http {

namespace {

struct CookieTarget {
    std::string scheme;
    std::string host;  // lowercase, without IPv6 brackets
    std::string path;  // "/" when empty
};

// Fails for an address without an authority or with an empty host; a path that is empty or does
// not start with "/" becomes "/".
std::optional<CookieTarget> cookieTarget(std::string_view address) {
    auto parsed = url::parse(address);
    if (!parsed || !parsed->authority) return std::nullopt;
    CookieTarget target{text::asciiLower(parsed->scheme), text::asciiLower(parsed->host()), parsed->path};
    if (target.host.empty()) return std::nullopt;
    if (target.path.empty() || target.path.front() != '/') target.path = "/";
    return target;
}

// inet_pton accepts only literal IPv4 or IPv6 text, so a host name is never taken for an address.
bool isIPAddress(const std::string& host) {
    unsigned char buffer[16];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// A host matches its own domain exactly, or a parent domain at a dot boundary. So "a.example.com"
// matches "example.com" but "xexample.com" does not, and an IP address matches only exactly.
bool domainMatches(const std::string& host, const std::string& domain) {
    if (host == domain) return true;
    return !isIPAddress(host) && host.size() > domain.size() && text::endsWith(host, domain) &&
           host[host.size() - domain.size() - 1] == '.';
}

// Stored cookie paths are never empty, since receive keeps only ones that start with "/". A path
// matches when it equals the cookie path, or when the cookie path is a prefix that ends in "/" or
// is followed by "/" in the request: "/docs" matches "/docs/a" but not "/docsx".
bool pathMatches(const std::string& requestPath, const std::string& cookiePath) {
    if (requestPath == cookiePath) return true;
    return text::startsWith(requestPath, cookiePath) &&
           (cookiePath.back() == '/' || requestPath[cookiePath.size()] == '/');
}

// The folder of the request path, the default path of a cookie without a Path attribute.
std::string defaultCookiePath(const std::string& requestPath) {
    // For example, "/a/b/c" gives "/a/b", while "/a" and "/" both give "/".
    std::size_t slash = requestPath.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return requestPath.substr(0, slash);
}

}  // namespace

void CookieJar::receive(std::string_view address, const std::vector<Header>& headers) {
    auto target = cookieTarget(address);
    if (!target) return;
    for (const auto& h : headers) {
        // Header names are compared without regard to case, and each Set-Cookie header gives at
        // most one cookie.
        if (text::asciiLower(h.name) != "set-cookie") continue;
        std::string_view line = h.value;
        // The name=value pair is the text before the first ';'; a pair without '=' or with an
        // empty name is ignored.
        std::string_view pair = line.substr(0, line.find(';'));
        std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos) continue;
        Cookie cookie;
        cookie.name = std::string(text::trimView(pair.substr(0, equals)));
        cookie.value = std::string(text::trimView(pair.substr(equals + 1)));
        if (cookie.name.empty()) continue;
        // By default the domain is the response host and the path is the folder of the response
        // path.
        cookie.domain = target->host;
        cookie.path = defaultCookiePath(target->path);
        bool expired = false;
        bool maxAgeSeen = false;
        bool refused = false;
        std::size_t at = line.find(';');
        while (at != std::string_view::npos) {
            std::string_view rest = line.substr(at + 1);
            std::size_t next = rest.find(';');
            std::string_view attribute = rest.substr(0, next);
            // at moves on to the next ';' in line, or becomes npos to end the loop after the last
            // attribute.
            at = next == std::string_view::npos ? std::string_view::npos : at + 1 + next;
            std::size_t eq = attribute.find('=');
            std::string key = text::asciiLower(text::trimView(attribute.substr(0, eq)));
            std::string value = eq == std::string_view::npos ? std::string() : text::trim(attribute.substr(eq + 1));
            if (key == "domain" && !value.empty()) {
                std::string domain = text::asciiLower(value);
                // A leading dot is dropped. A Domain that does not cover the host, or a
                // single-label one other than the host itself, refuses the whole cookie. For
                // example, host "a.example.com" with Domain ".example.com" gives the domain
                // "example.com", no longer host-only, while Domain "com" is refused.
                if (domain.front() == '.') domain.erase(0, 1);
                bool singleLabel = domain.find('.') == std::string::npos;
                if (domain.empty() || !domainMatches(target->host, domain) || (singleLabel && domain != target->host)) {
                    refused = true;
                } else if (domain != target->host) {
                    cookie.domain = domain;
                    cookie.hostOnly = false;
                }
            } else if (key == "path") {
                if (!value.empty() && value.front() == '/') cookie.path = value;
            } else if (key == "secure") {
                cookie.secure = true;
            } else if (key == "max-age" && !value.empty()) {
                maxAgeSeen = true;
                char* end = nullptr;
                long long seconds = std::strtoll(value.c_str(), &end, 10);
                // Max-Age takes effect only when its text is wholly numeric, and zero or a
                // negative value expires the cookie. Once any Max-Age is seen, even an unreadable
                // one, a later Expires is ignored.
                if (end && *end == '\0') expired = seconds <= 0;
            } else if (key == "expires" && !maxAgeSeen) {
                // Read as libcurl reads dates; without the library the date counts as unreadable.
                const CurlLibrary* curl = loadedCurl();
                std::time_t when = curl ? curl->getdate(value.c_str(), nullptr) : -1;
                if (when != -1) expired = when <= std::time(nullptr);
            }
        }
        if (refused) continue;
        if (cookie.secure && target->scheme != "https") continue;  // only a secure origin sets one
        // A stored cookie with the same name, domain and path is replaced; an expired one only
        // deletes it and adds no new entry.
        std::erase_if(cookies_, [&](const Cookie& c) {
            return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
        });
        if (!expired) cookies_.push_back(std::move(cookie));
    }
}

std::optional<std::string> CookieJar::header(std::string_view address) const {
    auto target = cookieTarget(address);
    if (!target) return std::nullopt;
    std::vector<const Cookie*> matching;
    for (const auto& c : cookies_) {
        // A host-only cookie needs the exact host; any other cookie also matches subdomains of its
        // domain.
        bool hostMatches = c.hostOnly ? target->host == c.domain : domainMatches(target->host, c.domain);
        if (!hostMatches || !pathMatches(target->path, c.path)) continue;
        if (c.secure && target->scheme != "https") continue;
        matching.push_back(&c);
    }
    if (matching.empty()) return std::nullopt;
    // Cookies with longer paths come first, and stable_sort keeps the order of receipt among equal
    // path lengths.
    std::stable_sort(matching.begin(), matching.end(),
                     [](const Cookie* a, const Cookie* b) { return a->path.size() > b->path.size(); });
    std::string out;
    for (const Cookie* c : matching) {
        if (!out.empty()) out += "; ";
        out += c->name + "=" + c->value;
    }
    return out;
}

}  // namespace welmora::http
