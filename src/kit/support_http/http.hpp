#pragma once
// HTTP transport: one blocking request -> status, headers, body. Callers hold a `Transport`
// so tests can swap in their own; `curlTransport()` is the real one on libcurl. Which peers a
// request may reach is address_policy.hpp's.
// Header values are never logged and never appear in error texts.
#include "kit/support/environment.hpp"
#include "kit/support/error.hpp"
#include "kit/support_http/address_policy.hpp"  // the rules behind publicAddressesOnly and localNetworkOnly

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
    // Cookies the answers set are kept for the later requests of this one transfer (its
    // redirects), by libcurl's cookie engine in memory: a cookie for a public suffix ("co.uk")
    // is refused, so one site cannot set cookies another is sent. Nothing outlives the request.
    bool cookies = false;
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

// A redirect led to an address that is not http or https; it was not followed.
class RedirectSchemeError : public TransportError {
public:
    using TransportError::TransportError;
};

using Transport = std::function<Response(const Request&)>;

// The libcurl transport: http and https only (also across redirects), TLS verification on.
// Safe to call from any thread; each call uses its own connection handle. libcurl is loaded by
// the first request; when it cannot be, every request fails with a TransportError naming it.
Transport curlTransport();

// The hosts that the transport never sends through a proxy: the environment's "no_proxy" (or
// "NO_PROXY") list followed by this machine's names, in libcurl's list form. A "*" from the
// environment stays alone (it exempts every host).
std::string noProxyList(const Environment& environment);

// The host of a URL as libcurl reads it ("" when libcurl does not parse the URL or cannot be
// loaded): the host the transport connects to, which is the host its address rules must judge.
// It differs from url::URL::host() on purpose: percent escapes are decoded, numeric IPv4 forms
// are normalised ("127.1" is "127.0.0.1") and an IPv6 literal keeps its brackets. Messages about
// a transfer name the host this way too.
std::string hostOf(std::string_view url);

}  // namespace welmora::http
