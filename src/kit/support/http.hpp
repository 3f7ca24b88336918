#pragma once
// HTTP transport: one blocking request -> status, headers, body. Callers hold a `Transport`
// so tests can swap in their own; `curlTransport()` is the real one on libcurl.
// Header values are never logged and never appear in error texts.
#include "kit/support/error.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sockaddr;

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
    bool publicAddressesOnly = false;  // refuse loopback/private/link-local/unspecified peers
                                       // after name resolution, also across redirects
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

// The libcurl transport: http and https only (also across redirects), TLS verification on.
// Safe to call from any thread; each call uses its own connection handle.
Transport curlTransport();

// Whether a resolved peer address is a public one: false for loopback, private, shared
// (carrier-grade NAT), link-local, unspecified, multicast and reserved ranges, for IPv4 and
// IPv6 (IPv4-mapped and NAT64 addresses are judged by the IPv4 address they carry).
bool isPublicAddress(const sockaddr* address);

// The host part of a URL for messages ("" when the URL does not parse).
std::string hostOf(std::string_view url);

}  // namespace welmora::http
