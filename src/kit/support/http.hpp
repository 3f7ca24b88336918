#pragma once
// HTTP transport: one blocking request -> status, headers, body. Callers hold a `Transport`
// so tests can swap in their own; `curlTransport()` is the real one on libcurl.
// Header values are never logged and never appear in error texts.
#include "kit/support/environment.hpp"
#include "kit/support/error.hpp"

#include <sys/socket.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace welmora::http {

struct Header {
    std::string name{};
    std::string value{};
};

struct Request {
    std::string method = "GET";
    std::string url{};
    std::vector<Header> headers{};
    std::string body{};
    long connectTimeoutSeconds = 15;
    long timeoutSeconds = 120;
    std::size_t maxResponseBytes = 16 * 1024 * 1024;  // larger bodies fail
    int maxRedirects = 0;              // 0: redirects are not followed (the 3xx is returned)
    // Refuse a host whose addresses are loopback/private/link-local/unspecified, judged after
    // name resolution, also across redirects. Through a proxy it is the destination host's own
    // addresses that are judged (resolved here), not the proxy's.
    bool publicAddressesOnly = false;
    // Refuse every peer that is not on this machine or a private network (isLocalNetworkAddress):
    // the destination host's addresses and, through a proxy, the proxy's too. For requests that
    // carry a secret over plain http.
    bool localNetworkOnly = false;
};

struct Response {
    long status = 0;
    std::vector<Header> headers{};  // of the final response
    std::string body{};
    std::string effectiveURL{};     // after redirects
    // The first header of that name, compared without regard to ASCII letter case.
    std::optional<std::string> header(std::string_view name) const;
};

// Network failure, time-out, response over the size cap, refused scheme or peer address.
class TransportError : public Error {
public:
    using Error::Error;
};

using Transport = std::function<Response(const Request&)>;

// The cookies of one fetch, kept in memory while its redirects are followed, so a page that sets
// a cookie and redirects to itself is answered. Set-Cookie is read as browsers read it: Domain
// (a host that domain-matches; a single-label domain only for that very host), Path, Secure and
// Max-Age/Expires (a cookie already expired is removed). Nothing is stored beyond the object.
class CookieJar {
public:
    // Takes the "Set-Cookie" headers of a response to `url`.
    void receive(std::string_view url, const std::vector<Header>& headers);
    // The "Cookie" header value for a request to `url`: the matching cookies, longer paths
    // first; nothing when none matches.
    std::optional<std::string> header(std::string_view url) const;

private:
    struct Cookie {
        std::string name;
        std::string value;
        std::string domain;  // lowercase
        bool hostOnly = true;
        std::string path;
        bool secure = false;
    };
    std::vector<Cookie> cookies_;
};

// The libcurl transport: http and https only (also across redirects), TLS verification on.
// Safe to call from any thread; each call uses its own connection handle.
Transport curlTransport();

// The addresses a host name or literal (an IPv6 literal with or without its brackets) resolves
// to, as the transport judges them; empty when it does not resolve.
std::vector<sockaddr_storage> resolveHost(const std::string& host);

// Whether a resolved peer address is a public one: false for loopback, private, shared
// (carrier-grade NAT), link-local, unspecified, multicast and reserved ranges, for IPv4 and
// IPv6 (IPv4-mapped and NAT64 addresses are judged by the IPv4 address they carry).
bool isPublicAddress(const sockaddr* address);

// Whether a resolved peer address is on this machine or a private network: loopback, the
// private ranges of RFC 1918, IPv6 unique local (fc00::/7) and link-local addresses (IPv4-mapped
// addresses are judged by the IPv4 address they carry).
bool isLocalNetworkAddress(const sockaddr* address);

// The hosts that the transport never sends through a proxy: the environment's "no_proxy" (or
// "NO_PROXY") list followed by this machine's names, in libcurl's list form. A "*" from the
// environment stays alone (it exempts every host).
std::string noProxyList(const Environment& environment);

// The host part of a URL for messages ("" when the URL does not parse).
std::string hostOf(std::string_view url);

}  // namespace welmora::http
