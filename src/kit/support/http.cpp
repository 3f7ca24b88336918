/*
 * Sends http and https requests through libcurl and keeps cookies between them. perform first
 * checks the URL's scheme and the request headers. When the request limits which addresses it may
 * reach, perform resolves the host, judges every address it gets, pins libcurl to those addresses,
 * and installs callbacks that judge each socket and each redirect target again. A CallState handed
 * to libcurl's callbacks collects the body up to the size cap, the last response's headers and any
 * refusal, and perform turns these into a TransportError after the transfer. CookieJar stores
 * cookies from Set-Cookie headers and builds the Cookie header for a later address.
 */
#include "kit/support/http.hpp"

#include "kit/support/text.hpp"
#include "kit/support/url.hpp"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

namespace welmora::http {

// Header names are compared without regard to ASCII case; the first match in received order wins,
// and the answer is nothing when none matches.
std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (text::asciiLower(h.name) == text::asciiLower(name)) return h.value;
    }
    return std::nullopt;
}

namespace {

// Compares the top `bits` bits of `a` with `net`. A width of zero gives an empty mask, so every
// address matches; this case is split out because shifting a 32-bit value by 32 is undefined.
// Example: bits 12 gives the mask 0xFFF00000.
bool inIPv4Range(std::uint32_t a, std::uint32_t net, int bits) {  // host byte order
    std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (a & mask) == net;
}

// Reads the four bytes starting at `at` as a big-endian IPv4 value in host order, which is the
// order the IPv4 rules expect.
std::uint32_t embeddedIPv4(const unsigned char* b, int at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           std::uint32_t{b[at + 3]};
}

// The all-zero prefix and the IPv4-mapped prefix, against which the IPv6 rules compare the first
// bytes of an address.
const unsigned char kZero[16] = {};
const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// True unless `a` falls in one of the listed special-use ranges; any address outside all of them
// counts as public.
bool isPublicIPv4(std::uint32_t a) {  // host byte order
    auto in = [a](std::uint32_t net, int bits) { return inIPv4Range(a, net, bits); };
    return !(in(0x00000000, 8)        // "this" network, unspecified
             || in(0x0A000000, 8)     // 10/8 private
             || in(0x64400000, 10)    // 100.64/10 shared (carrier-grade NAT)
             || in(0x7F000000, 8)     // loopback
             || in(0xA9FE0000, 16)    // link-local
             || in(0xAC100000, 12)    // 172.16/12 private
             || in(0xC0000000, 24)    // 192.0.0/24 protocol assignments
             || in(0xC0A80000, 16)    // 192.168/16 private
             || in(0xC6120000, 15)    // 198.18/15 benchmarking
             || in(0xE0000000, 4)     // multicast
             || in(0xF0000000, 4));   // reserved and broadcast
}

bool isPublicIPv6(const unsigned char* b) {
    if (std::memcmp(b, kZero, 16) == 0) return false;                             // ::
    if (std::memcmp(b, kZero, 15) == 0 && b[15] == 1) return false;               // ::1
    if (std::memcmp(b, kMappedPrefix, 12) == 0) return isPublicIPv4(embeddedIPv4(b, 12));  // ::ffff:a.b.c.d
    if (std::memcmp(b, kZero, 12) == 0) return isPublicIPv4(embeddedIPv4(b, 12));          // ::a.b.c.d
    static const unsigned char nat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
    if (std::memcmp(b, nat64, 12) == 0) return isPublicIPv4(embeddedIPv4(b, 12));          // 64:ff9b::/96
    if ((b[0] & 0xfe) == 0xfc) return false;                                  // fc00::/7 unique local
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;                  // fe80::/10 link-local
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return false;                  // fec0::/10 site-local
    if (b[0] == 0xff) return false;                                           // multicast
    return true;
}

// The narrower test used for plain-http requests. Loopback, the three private blocks and
// link-local pass; the shared 100.64/10 block and the other special ranges do not.
bool isLocalNetworkIPv4(std::uint32_t a) {  // host byte order
    return inIPv4Range(a, 0x7F000000, 8)      // loopback
           || inIPv4Range(a, 0x0A000000, 8)   // 10/8 private
           || inIPv4Range(a, 0xAC100000, 12)  // 172.16/12 private
           || inIPv4Range(a, 0xC0A80000, 16)  // 192.168/16 private
           || inIPv4Range(a, 0xA9FE0000, 16); // link-local
}

bool isLocalNetworkIPv6(const unsigned char* b) {
    if (std::memcmp(b, kZero, 15) == 0 && b[15] == 1) return true;                              // ::1
    if (std::memcmp(b, kMappedPrefix, 12) == 0) return isLocalNetworkIPv4(embeddedIPv4(b, 12));  // ::ffff:a.b.c.d
    if ((b[0] & 0xfe) == 0xfc) return true;                                                      // fc00::/7 unique local
    return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;                                                // fe80::/10 link-local
}

// Copies the sockaddr into a family-specific struct with memcpy rather than casting the pointer,
// then applies the matching rule. A null address, or any family other than IPv4 and IPv6, is
// judged false, so it is not allowed under either rule.
template <typename V4, typename V6>
bool judgeAddress(const sockaddr* address, V4 v4Rule, V6 v6Rule) {
    if (!address) return false;
    if (address->sa_family == AF_INET) {
        sockaddr_in v4{};
        std::memcpy(&v4, address, sizeof v4);
        return v4Rule(ntohl(v4.sin_addr.s_addr));
    }
    if (address->sa_family == AF_INET6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, address, sizeof v6);
        return v6Rule(v6.sin6_addr.s6_addr);
    }
    return false;
}

void initCurlOnce() {
    // libcurl's process-wide setup, run once before the first handle (thread-safe static).
    static const bool ready = [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return false;
        return true;
    }();
    // A failed global init is remembered in the static, so every later call throws the same error
    // without trying again.
    if (!ready) throw TransportError("The network library could not be initialised.");
}

// Per-call state handed to every libcurl callback as its user pointer. It lives on perform's
// stack, so it stays valid for the whole of curl_easy_perform.
struct CallState {
    const Request* request = nullptr;
    CURL* handle = nullptr;
    Response response;
    bool overCap = false;
    bool viaProxy = false;         // the environment names a proxy for this request's scheme
    std::string firstHost{};       // the host judged before the request, as the URL has it
    std::optional<std::string> refusal{};  // why a peer or host was refused
};

// Appends each chunk of the body unless it would push the total past request->maxResponseBytes.
// Example: with a cap of 1000 and 900 bytes held, a 200-byte chunk sets overCap and is dropped,
// and perform then reports the response as too large.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* state = static_cast<CallState*>(user);
    std::size_t n = size * count;
    if (state->response.body.size() + n > state->request->maxResponseBytes) {
        state->overCap = true;
        return 0;  // makes libcurl stop with a write error
    }
    state->response.body.append(data, n);
    return n;
}

// Called once per header line, the status line included. Lines without a colon, or with an empty
// name (such as the blank line that ends the block), are skipped. Names and values are trimmed,
// but their case is kept.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* state = static_cast<CallState*>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (text::startsWith(line, "HTTP/")) {
        // A new response begins (after a redirect or an interim 1xx): keep only the last one's.
        state->response.headers.clear();
        return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return n;
    state->response.headers.push_back(
        {std::string(text::trimView(line.substr(0, colon))), std::string(text::trimView(line.substr(colon + 1)))});
    return n;
}

std::string describeHost(const std::string& host) { return host.empty() ? std::string("the server") : host; }

std::string notPublic(const std::string& host) {
    return "The address of " + describeHost(host) + " is not a public internet address, so it was not contacted.";
}

std::string notLocal(const std::string& host) {
    return "The address of " + describeHost(host) +
           " is not on this machine or a private network, so it was not contacted over plain http.";
}

// The host without the brackets of an IPv6 literal.
std::string bareHost(std::string host) {
    // Only a host that both starts with '[' and ends with ']' is stripped, so "[::1]" becomes
    // "::1". getaddrinfo needs this form, and pinnedResolution writes it as the entry's host.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host;
}

// Why the host may not be reached under the request's address rules, judged by every address it
// resolves to; nothing when it may. `addresses` receives what was judged.
std::optional<std::string> judgeHost(const Request& request, const std::string& host,
                                     std::vector<sockaddr_storage>& addresses) {
    // An empty result, whether from a failed lookup or from an empty host, is reported as a server
    // that could not be found.
    addresses = resolveHost(host);
    if (addresses.empty()) return "The server " + describeHost(host) + " could not be found.";
    // One refused address refuses the whole host. So under publicAddressesOnly, a name that
    // resolves to both a public and a private address is refused.
    for (const auto& address : addresses) {
        const auto* peer = reinterpret_cast<const sockaddr*>(&address);
        if (request.publicAddressesOnly && !isPublicAddress(peer)) return notPublic(host);
        if (request.localNetworkOnly && !isLocalNetworkAddress(peer)) return notLocal(host);
    }
    return std::nullopt;
}

// Whether the environment names a proxy for the scheme, read as libcurl reads it: "http_proxy"
// (lower case only) for http, "https_proxy" or "HTTPS_PROXY" for https, then "all_proxy" or
// "ALL_PROXY". Hosts of the no-proxy list still go direct; their peers are pinned to the
// addresses judged (see perform), so erring towards "a proxy is named" is safe.
bool proxyNamed(const std::string& scheme, const Environment& environment) {
    // For http only the lower-case name is asked for; for https both cases are.
    std::vector<std::string> names = {scheme + "_proxy"};
    if (scheme == "https") names.push_back("HTTPS_PROXY");
    names.push_back("all_proxy");
    names.push_back("ALL_PROXY");
    for (const auto& name : names) {
        // A variable set to blanks only does not count as naming a proxy.
        if (auto value = environment(name); value && !text::trim(*value).empty()) return true;
    }
    return false;
}

// Judges the actual peer libcurl is about to connect to, after any lookup of its own, for each
// connection of the transfer including those for redirects. Returning CURL_SOCKET_BAD makes the
// connect fail, and refusal carries the reason that perform reports. Sockets opened for any other
// purpose are not judged.
curl_socket_t onOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto* state = static_cast<CallState*>(user);
    const Request& request = *state->request;
    if (purpose == CURLSOCKTYPE_IPCXN) {
        if (request.localNetworkOnly && !isLocalNetworkAddress(&address->addr)) {
            // Through a proxy, the destination was judged before; the peer is the proxy.
            state->refusal = state->viaProxy
                                 ? "The proxy for " + describeHost(state->firstHost) +
                                       " is not on this machine or a private network, so the request was not sent "
                                       "to it over plain http."
                                 : notLocal(state->firstHost);
            return CURL_SOCKET_BAD;
        }
        // Through a proxy the peer is the proxy, which is the user's choice; the destination
        // hosts are judged by their own addresses (before the request and in onPrerequest).
        if (request.publicAddressesOnly && !state->viaProxy && !isPublicAddress(&address->addr)) {
            state->refusal = notPublic(state->firstHost);
            return CURL_SOCKET_BAD;
        }
    }
    // The socket is opened close-on-exec so that a child process started meanwhile does not
    // inherit the connection.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Before each request of a transfer through a proxy: a redirect to another host has that host
// judged by its own addresses before anything is sent to it.
int onPrerequest(void* user, char*, char*, int, int) {
    auto* state = static_cast<CallState*>(user);
    char* effective = nullptr;
    // Without the effective URL the target cannot be judged, so the transfer is aborted rather
    // than sent.
    if (curl_easy_getinfo(state->handle, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK || !effective) {
        state->refusal = "The request could not be checked before it was sent.";
        return CURL_PREREQFUNC_ABORT;
    }
    std::string host = hostOf(effective);
    // The first host was already judged before the transfer, so requests to it pass; the
    // comparison ignores ASCII case.
    if (text::asciiLower(host) == text::asciiLower(state->firstHost)) return CURL_PREREQFUNC_OK;
    // The addresses are only judged and then dropped: through a proxy the connection does not go
    // to them, so there is nothing to pin.
    std::vector<sockaddr_storage> judged;
    if (auto refusal = judgeHost(*state->request, host, judged)) {
        state->refusal = std::move(refusal);
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

// "host:port:address,address" for CURLOPT_RESOLVE: the connection goes to the addresses judged,
// not to those of a second lookup that might answer otherwise.
std::optional<std::string> pinnedResolution(const std::string& url, const std::string& host,
                                            const std::vector<sockaddr_storage>& addresses) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    char* port = nullptr;
    if (curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK || !port) return std::nullopt;
    std::string entry = bareHost(host) + ":" + port + ":";
    curl_free(port);
    bool first = true;
    for (const auto& address : addresses) {
        char buffer[INET6_ADDRSTRLEN] = {};
        if (address.ss_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, buffer, sizeof buffer);
            entry += (first ? "" : ",") + std::string(buffer);
        } else if (address.ss_family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr, buffer, sizeof buffer);
            entry += (first ? "[" : ",[") + std::string(buffer) + "]";
        } else {
            continue;
        }
        first = false;
    }
    if (first) return std::nullopt;
    return entry;
}

// A CR, LF or NUL in a header name or value could end the header line early and start another, so
// perform refuses such headers. The explicit length of 3 keeps the NUL in the set of characters
// searched for.
bool hasHeaderBreak(std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Everything before the first colon, lower-cased. The result is empty when the URL has no colon,
// and perform then refuses the URL.
std::string schemeOf(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos) return {};
    return text::asciiLower(url.substr(0, colon));
}

// Owns the easy handle and the two lists handed to it, so that every exit from perform, whether it
// returns or throws, frees them.
struct CurlHandle {
    CURL* handle = curl_easy_init();
    curl_slist* headers = nullptr;
    curl_slist* resolve = nullptr;
    ~CurlHandle() {
        curl_slist_free_all(headers);
        curl_slist_free_all(resolve);
        if (handle) curl_easy_cleanup(handle);
    }
};

// Validates first, throwing TransportError before any network traffic for a scheme other than http
// or https, or for a malformed header. It then sets up the handle, runs the transfer, and maps
// libcurl's result to a readable TransportError, with refusals from the callbacks taking
// precedence. On success the response holds the final status, the last response's headers, the
// body and the URL finally fetched.
Response perform(const Request& request) {
    initCurlOnce();
    std::string host = hostOf(request.url);
    std::string where = host.empty() ? std::string("the server") : host;
    std::string scheme = schemeOf(request.url);
    if (scheme != "http" && scheme != "https") {
        throw TransportError("Only http and https addresses can be fetched.");
    }
    for (const auto& h : request.headers) {
        // A header name must be non-empty, free of colons and free of line breaks. The error
        // message prints "?" rather than a name that holds a break.
        if (h.name.empty() || hasHeaderBreak(h.name) || h.name.find(':') != std::string::npos ||
            hasHeaderBreak(h.value)) {
            throw TransportError("The request header \"" + (hasHeaderBreak(h.name) ? std::string("?") : h.name) +
                                 "\" is malformed.");
        }
    }

    CurlHandle curl;
    if (!curl.handle) throw TransportError("The network library could not start a request.");
    CURL* c = curl.handle;
    CallState state;
    state.request = &request;
    state.handle = c;
    state.firstHost = host;

    const Environment environment = processEnvironment();
    // Address rules apply only when the request asks for one. Otherwise there is no judging or
    // pinning here, and onOpenSocket lets every peer through.
    const bool judged = request.publicAddressesOnly || request.localNetworkOnly;
    if (judged) {
        // The destination is judged by its own addresses, also when a proxy will carry the
        // request; a direct connection is then pinned to exactly those addresses.
        state.viaProxy = proxyNamed(scheme, environment);
        std::vector<sockaddr_storage> addresses;
        if (auto refusal = judgeHost(request, host, addresses)) throw TransportError(*refusal);
        // When no entry can be built (a port that cannot be parsed, or no IPv4 or IPv6 address),
        // nothing is pinned. libcurl then does its own lookup, and on a direct connection
        // onOpenSocket still judges the addresses it gets.
        if (auto entry = pinnedResolution(request.url, host, addresses)) {
            curl.resolve = curl_slist_append(curl.resolve, entry->c_str());
            curl_easy_setopt(c, CURLOPT_RESOLVE, curl.resolve);
        }
        // The pre-request check is needed only when redirects are followed through a proxy; on a
        // direct connection every peer already passes through onOpenSocket.
        if (state.viaProxy && request.maxRedirects > 0) {
            curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, onPrerequest);
            curl_easy_setopt(c, CURLOPT_PREREQDATA, &state);
        }
    }

    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    // Both the first request and any redirect are limited to http and https; a redirect elsewhere
    // ends as CURLE_UNSUPPORTED_PROTOCOL below.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // libcurl then neither installs signal handlers nor raises signals, as a threaded program
    // requires.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 makes libcurl check that the certificate names the host.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, request.connectTimeoutSeconds);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, request.timeoutSeconds);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.maxRedirects > 0 ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(request.maxRedirects));
    // The environment's no-proxy list holds; loopback services (a local model server, tests)
    // are never sent through a proxy either.
    const std::string noProxy = noProxyList(environment);
    curl_easy_setopt(c, CURLOPT_NOPROXY, noProxy.c_str());
    // An empty string lets libcurl offer every encoding it supports and decode the body, so
    // onBody's cap counts decoded bytes.
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Welmora");
    // This refuses a response whose announced length is already over the cap; onBody covers bodies
    // with no announced length, or longer than announced.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxResponseBytes));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &state);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &state);

    // Any method other than GET and HEAD sends the body as POST fields, with CUSTOMREQUEST
    // renaming the verb, so methods such as PUT keep POST's body handling.
    if (request.method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        // libcurl does not copy the POST fields, so request.body must outlive the transfer, which
        // it does as perform's parameter.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
        if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    // No "Expect: 100-continue" round trip for larger bodies.
    curl.headers = curl_slist_append(curl.headers, "Expect:");
    for (const auto& h : request.headers) {
        // A header with an empty value is written as "Name;", libcurl's form for sending it empty;
        // "Name:" would remove the header instead.
        std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        curl.headers = curl_slist_append(curl.headers, line.c_str());
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, curl.headers);

    CURLcode rc = curl_easy_perform(c);
    // A refusal set by a callback explains the failure better than libcurl's own code, which then
    // only says that a connect or the transfer was aborted.
    if (rc != CURLE_OK && state.refusal) throw TransportError(*state.refusal);
    // overCap is checked before the code, because onBody's refusal surfaces as a write error
    // rather than a size error.
    if (state.overCap || rc == CURLE_FILESIZE_EXCEEDED) {
        throw TransportError("The response from " + where + " is larger than " +
                             std::to_string(request.maxResponseBytes) + " bytes.");
    }
    switch (rc) {
    case CURLE_OK: break;
    case CURLE_OPERATION_TIMEDOUT:
        throw TransportError("The request to " + where + " timed out.");
    case CURLE_TOO_MANY_REDIRECTS:
        throw TransportError("The request to " + where + " was redirected too many times.");
    case CURLE_UNSUPPORTED_PROTOCOL:
        throw TransportError("The request to " + where + " was redirected to an address that is not http or https.");
    case CURLE_COULDNT_RESOLVE_HOST:
        throw TransportError("The server " + where + " could not be found.");
    case CURLE_COULDNT_CONNECT:
        throw TransportError("Could not connect to " + where + ".");
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
        throw TransportError("The secure connection to " + where + " could not be verified.");
    default:
        throw TransportError("The request to " + where + " failed: " + curl_easy_strerror(rc) + ".");
    }

    // The status is read only after a successful transfer; when redirects were followed, it is the
    // last response's, as the headers are.
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    state.response.status = status;
    char* effective = nullptr;
    // The effective URL is where any redirects ended; when libcurl cannot report it, the requested
    // URL is used instead.
    if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
        state.response.effectiveURL = effective;
    } else {
        state.response.effectiveURL = request.url;
    }
    return std::move(state.response);
}

}  // namespace

// Returns every address getaddrinfo gives for the host, with any brackets removed. Stream sockets
// are asked for so that the list is not repeated per socket type, and an entry too large for
// sockaddr_storage is skipped. An empty host or a failed lookup gives an empty list.
std::vector<sockaddr_storage> resolveHost(const std::string& host) {
    std::vector<sockaddr_storage> out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    if (host.empty() || getaddrinfo(bareHost(host).c_str(), nullptr, &hints, &results) != 0) return out;
    for (addrinfo* a = results; a != nullptr; a = a->ai_next) {
        if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        sockaddr_storage storage{};
        std::memcpy(&storage, a->ai_addr, a->ai_addrlen);
        out.push_back(storage);
    }
    freeaddrinfo(results);
    return out;
}

bool isPublicAddress(const sockaddr* address) { return judgeAddress(address, isPublicIPv4, isPublicIPv6); }

bool isLocalNetworkAddress(const sockaddr* address) {
    return judgeAddress(address, isLocalNetworkIPv4, isLocalNetworkIPv6);
}

std::string noProxyList(const Environment& environment) {
    constexpr std::string_view thisMachine = "localhost,127.0.0.1,::1";
    std::optional<std::string> given = environment ? environment("no_proxy") : std::nullopt;
    if ((!given || given->empty()) && environment) given = environment("NO_PROXY");
    std::string list = given ? text::trim(*given) : std::string();
    if (list == "*") return list;
    while (!list.empty() && (list.back() == ',' || list.back() == ' ')) list.pop_back();
    return list.empty() ? std::string(thisMachine) : list + "," + std::string(thisMachine);
}

// Returns the host as libcurl's URL parser reads it; bareHost removes IPv6 brackets where they are
// not wanted. CURLU_NON_SUPPORT_SCHEME lets a URL of any scheme parse, so perform can refuse it by
// its scheme. The result is empty when the URL does not parse or has no host.
std::string hostOf(std::string_view url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
    if (!u) return {};
    std::string copy(url);
    if (curl_url_set(u.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
    char* host = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return {};
    std::string out(host);
    curl_free(host);
    return out;
}

namespace {

struct CookieTarget {
    std::string scheme;
    std::string host;  // lowercase, without IPv6 brackets
    std::string path;  // "/" when empty
};

// An authority and a non-empty host are required. Any path that does not start with '/' becomes
// "/".
std::optional<CookieTarget> cookieTarget(std::string_view address) {
    auto parsed = url::parse(address);
    if (!parsed || !parsed->authority) return std::nullopt;
    CookieTarget target{text::asciiLower(parsed->scheme), text::asciiLower(parsed->host()), parsed->path};
    if (target.host.empty()) return std::nullopt;
    if (target.path.empty() || target.path.front() != '/') target.path = "/";
    return target;
}

// An IP literal matches a cookie domain only exactly, never as a suffix.
bool isIPAddress(const std::string& host) {
    unsigned char buffer[16];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// Example: host "a.b.example" matches the domain "b.example", but "xb.example" does not, because
// the character before the suffix must be a dot.
bool domainMatches(const std::string& host, const std::string& domain) {
    if (host == domain) return true;
    return !isIPAddress(host) && host.size() > domain.size() && text::endsWith(host, domain) &&
           host[host.size() - domain.size() - 1] == '.';
}

// Example: the cookie path "/docs" matches "/docs" and "/docs/a" but not "/docsx". A cookie path
// that ends in '/' matches any request path it prefixes.
bool pathMatches(const std::string& requestPath, const std::string& cookiePath) {
    if (requestPath == cookiePath) return true;
    return text::startsWith(requestPath, cookiePath) &&
           (cookiePath.back() == '/' || requestPath[cookiePath.size()] == '/');
}

// The folder of the request path, the default path of a cookie without a Path attribute.
std::string defaultCookiePath(const std::string& requestPath) {
    // Example: "/a/b/c" gives "/a/b", while "/x" and a path with no slash give "/".
    std::size_t slash = requestPath.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return requestPath.substr(0, slash);
}

}  // namespace

// Reads only Set-Cookie headers. The first segment before ';' is name=value; later segments are
// attributes, and unknown ones are ignored. Without a Domain attribute, the cookie is host-only
// for the request's host, and its path defaults to the folder of the request path.
void CookieJar::receive(std::string_view address, const std::vector<Header>& headers) {
    auto target = cookieTarget(address);
    if (!target) return;
    for (const auto& h : headers) {
        if (text::asciiLower(h.name) != "set-cookie") continue;
        std::string_view line = h.value;
        std::string_view pair = line.substr(0, line.find(';'));
        std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos) continue;
        Cookie cookie;
        cookie.name = std::string(text::trimView(pair.substr(0, equals)));
        cookie.value = std::string(text::trimView(pair.substr(equals + 1)));
        if (cookie.name.empty()) continue;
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
            at = next == std::string_view::npos ? std::string_view::npos : at + 1 + next;
            std::size_t eq = attribute.find('=');
            std::string key = text::asciiLower(text::trimView(attribute.substr(0, eq)));
            std::string value = eq == std::string_view::npos ? std::string() : text::trim(attribute.substr(eq + 1));
            // A leading dot is dropped. The domain must be the request host or a dot-separated
            // suffix of it, and a single-label domain must equal the host, so Domain=com is
            // refused on shop.com. A Domain equal to the host keeps the cookie host-only.
            if (key == "domain" && !value.empty()) {
                std::string domain = text::asciiLower(value);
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
                // Only whether the cookie is already expired is decided; no expiry time is kept
                // from it here.
                if (end && *end == '\0') expired = seconds <= 0;
            } else if (key == "expires" && !maxAgeSeen) {
                // curl_getdate returns -1 for a date it cannot read, and that leaves the cookie
                // unexpired.
                std::time_t when = curl_getdate(value.c_str(), nullptr);
                if (when != -1) expired = when <= std::time(nullptr);
            }
        }
        if (refused) continue;
        if (cookie.secure && target->scheme != "https") continue;  // only a secure origin sets one
        // A cookie with the same name, domain and path is replaced. An expired one only removes
        // the old cookie, which is how a server deletes a cookie.
        std::erase_if(cookies_, [&](const Cookie& c) {
            return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
        });
        if (!expired) cookies_.push_back(std::move(cookie));
    }
}

// Collects the cookies whose domain and path match the address, with secure ones only for https.
// They are joined as "a=1; b=2", longer paths first, keeping the stored order among equal lengths.
// The answer is nothing when none match.
std::optional<std::string> CookieJar::header(std::string_view address) const {
    auto target = cookieTarget(address);
    if (!target) return std::nullopt;
    std::vector<const Cookie*> matching;
    for (const auto& c : cookies_) {
        bool hostMatches = c.hostOnly ? target->host == c.domain : domainMatches(target->host, c.domain);
        if (!hostMatches || !pathMatches(target->path, c.path)) continue;
        if (c.secure && target->scheme != "https") continue;
        matching.push_back(&c);
    }
    if (matching.empty()) return std::nullopt;
    std::stable_sort(matching.begin(), matching.end(),
                     [](const Cookie* a, const Cookie* b) { return a->path.size() > b->path.size(); });
    std::string out;
    for (const Cookie* c : matching) {
        if (!out.empty()) out += "; ";
        out += c->name + "=" + c->value;
    }
    return out;
}

// The libcurl-backed Transport: each call runs perform with a new easy handle of its own.
Transport curlTransport() {
    return [](const Request& request) { return perform(request); };
}

}  // namespace welmora::http
