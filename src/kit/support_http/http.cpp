#include "kit/support_http/http.hpp"

#include "kit/support/text.hpp"
#include "kit/support/url.hpp"
#include "kit/support_http/address_policy.hpp"
#include "kit/support_http/curl_library.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

namespace welmora::http {

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (text::asciiLower(h.name) == text::asciiLower(name)) return h.value;
    }
    return std::nullopt;
}

namespace {

// The loaded library; a TransportError naming it when it cannot be loaded.
const CurlLibrary& libcurl() { return requireCurl(); }

struct CallState {
    const Request* request = nullptr;
    CURL* handle = nullptr;
    Response response;
    bool overCap = false;
    bool viaProxy = false;         // the environment names a proxy for this request's scheme
    std::string firstHost{};       // the host judged before the request, as the URL has it
    std::optional<std::string> refusal{};  // why a peer or host was refused
};

struct CurlHandle {
    const CurlLibrary& library = libcurl();
    CURL* handle = library.easyInit();
    curl_slist* headers = nullptr;
    curl_slist* resolve = nullptr;
    ~CurlHandle() {
        library.slistFreeAll(headers);
        library.slistFreeAll(resolve);
        if (handle) library.easyCleanup(handle);
    }
};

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

AddressRules rulesOf(const Request& request) { return {request.publicAddressesOnly, request.localNetworkOnly}; }

// Whether the environment names a proxy for the scheme, read as libcurl reads it: "http_proxy"
// (lower case only) for http, "https_proxy" or "HTTPS_PROXY" for https, then "all_proxy" or
// "ALL_PROXY". Hosts of the no-proxy list still go direct; their peers are pinned to the
// addresses judged (see applyAddressPolicy), so erring towards "a proxy is named" is safe.
bool proxyNamed(const std::string& scheme, const Environment& environment) {
    std::vector<std::string> names = {scheme + "_proxy"};
    if (scheme == "https") names.push_back("HTTPS_PROXY");
    names.push_back("all_proxy");
    names.push_back("ALL_PROXY");
    for (const auto& name : names) {
        if (auto value = environment(name); value && !text::trim(*value).empty()) return true;
    }
    return false;
}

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
                                 : notLocalNetworkRefusal(state->firstHost);
            return CURL_SOCKET_BAD;
        }
        // Through a proxy the peer is the proxy, which is the user's choice; the destination
        // hosts are judged by their own addresses (before the request and in onPrerequest).
        if (request.publicAddressesOnly && !state->viaProxy && !isPublicAddress(&address->addr)) {
            state->refusal = notPublicRefusal(state->firstHost);
            return CURL_SOCKET_BAD;
        }
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Before each request of a transfer through a proxy: a redirect to another host has that host
// judged by its own addresses before anything is sent to it.
int onPrerequest(void* user, char*, char*, int, int) {
    auto* state = static_cast<CallState*>(user);
    char* effective = nullptr;
    if (libcurl().easyGetinfo(state->handle, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK || !effective) {
        state->refusal = "The request could not be checked before it was sent.";
        return CURL_PREREQFUNC_ABORT;
    }
    std::string host = hostOf(effective);
    if (text::asciiLower(host) == text::asciiLower(state->firstHost)) return CURL_PREREQFUNC_OK;
    std::vector<sockaddr_storage> judged;
    if (auto refusal = refusalOfHost(host, rulesOf(*state->request), judged)) {
        state->refusal = std::move(refusal);
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

// "host:port:address,address" for CURLOPT_RESOLVE: the connection goes to the addresses judged,
// not to those of a second lookup that might answer otherwise.
std::optional<std::string> pinnedResolution(const std::string& url, const std::string& host,
                                            const std::vector<sockaddr_storage>& addresses) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(libcurl().urlNew(), libcurl().urlCleanup);
    if (!u || libcurl().urlSet(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    char* port = nullptr;
    if (libcurl().urlGet(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK || !port) return std::nullopt;
    std::string entry = withoutBrackets(host) + ":" + port + ":";
    libcurl().freeMemory(port);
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

bool hasHeaderBreak(std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The scheme of `url` in lower case (url::scheme), empty when it names none.
std::string schemeOf(std::string_view url) { return text::asciiLower(url::scheme(url)); }

// Refuses a request that must not go out at all: a scheme other than http and https, or a
// header that is empty, names a colon or holds a line break (its value is never shown).
void checkRequest(const Request& request, const std::string& scheme) {
    if (scheme != "http" && scheme != "https") {
        throw TransportError("Only http and https addresses can be fetched.");
    }
    for (const auto& h : request.headers) {
        if (h.name.empty() || hasHeaderBreak(h.name) || h.name.find(':') != std::string::npos ||
            hasHeaderBreak(h.value)) {
            throw TransportError("The request header \"" + (hasHeaderBreak(h.name) ? std::string("?") : h.name) +
                                 "\" is malformed.");
        }
    }
}

// The request's address rules, when it has any: the destination is judged by its own
// addresses, also when a proxy will carry the request; a direct connection is then pinned to
// exactly those addresses, and through a proxy each redirect target is judged before it is asked.
void applyAddressPolicy(CurlHandle& curl, CallState& state, const std::string& scheme,
                        const Environment& environment) {
    const Request& request = *state.request;
    if (!request.publicAddressesOnly && !request.localNetworkOnly) return;
    state.viaProxy = proxyNamed(scheme, environment);
    std::vector<sockaddr_storage> addresses;
    if (auto refusal = refusalOfHost(state.firstHost, rulesOf(request), addresses)) throw TransportError(*refusal);
    if (auto entry = pinnedResolution(request.url, state.firstHost, addresses)) {
        curl.resolve = libcurl().slistAppend(curl.resolve, entry->c_str());
        libcurl().easySetopt(curl.handle, CURLOPT_RESOLVE, curl.resolve);
    }
    if (state.viaProxy && request.maxRedirects > 0) {
        libcurl().easySetopt(curl.handle, CURLOPT_PREREQFUNCTION, onPrerequest);
        libcurl().easySetopt(curl.handle, CURLOPT_PREREQDATA, &state);
    }
}

// What every transfer is held to: the address, http and https only, verified TLS, the time
// limits, the redirects allowed, the proxy exemptions and the size cap; and where the answer goes.
void setTransferOptions(CURL* c, CallState& state, const Environment& environment) {
    const Request& request = *state.request;
    libcurl().easySetopt(c, CURLOPT_URL, request.url.c_str());
    libcurl().easySetopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    libcurl().easySetopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    libcurl().easySetopt(c, CURLOPT_NOSIGNAL, 1L);
    libcurl().easySetopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    libcurl().easySetopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    libcurl().easySetopt(c, CURLOPT_CONNECTTIMEOUT, request.connectTimeoutSeconds);
    libcurl().easySetopt(c, CURLOPT_TIMEOUT, request.timeoutSeconds);
    libcurl().easySetopt(c, CURLOPT_FOLLOWLOCATION, request.maxRedirects > 0 ? 1L : 0L);
    libcurl().easySetopt(c, CURLOPT_MAXREDIRS, static_cast<long>(request.maxRedirects));
    // An empty file name starts libcurl's cookie engine with nothing read and nothing written:
    // the cookies live in the handle, for this transfer's redirects only.
    if (request.cookies) libcurl().easySetopt(c, CURLOPT_COOKIEFILE, "");
    // The environment's no-proxy list holds; loopback services (a local model server, tests)
    // are never sent through a proxy either. libcurl keeps its own copy of the list.
    const std::string noProxy = noProxyList(environment);
    libcurl().easySetopt(c, CURLOPT_NOPROXY, noProxy.c_str());
    libcurl().easySetopt(c, CURLOPT_ACCEPT_ENCODING, "");
    libcurl().easySetopt(c, CURLOPT_USERAGENT, "Welmora");
    libcurl().easySetopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxResponseBytes));
    libcurl().easySetopt(c, CURLOPT_WRITEFUNCTION, onBody);
    libcurl().easySetopt(c, CURLOPT_WRITEDATA, &state);
    libcurl().easySetopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    libcurl().easySetopt(c, CURLOPT_HEADERDATA, &state);
    libcurl().easySetopt(c, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    libcurl().easySetopt(c, CURLOPT_OPENSOCKETDATA, &state);
}

// The method, the body (for every method but GET and HEAD) and the request's headers.
void setMethodBodyAndHeaders(CurlHandle& curl, const Request& request) {
    CURL* c = curl.handle;
    if (request.method == "GET") {
        libcurl().easySetopt(c, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        libcurl().easySetopt(c, CURLOPT_NOBODY, 1L);
    } else {
        libcurl().easySetopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        libcurl().easySetopt(c, CURLOPT_POSTFIELDS, request.body.data());
        if (request.method != "POST") libcurl().easySetopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // No "Expect: 100-continue" round trip for larger bodies.
    curl.headers = libcurl().slistAppend(curl.headers, "Expect:");
    for (const auto& h : request.headers) {
        std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        curl.headers = libcurl().slistAppend(curl.headers, line.c_str());
    }
    libcurl().easySetopt(c, CURLOPT_HTTPHEADER, curl.headers);
}

// Turns a failed transfer into the message that says what went wrong with `where`; returns when
// the transfer succeeded.
void throwIfFailed(CURLcode rc, const CallState& state, const std::string& where) {
    if (rc != CURLE_OK && state.refusal) throw TransportError(*state.refusal);
    if (state.overCap || rc == CURLE_FILESIZE_EXCEEDED) {
        throw TransportError("The response from " + where + " is larger than " +
                             std::to_string(state.request->maxResponseBytes) + " bytes.");
    }
    switch (rc) {
    case CURLE_OK: return;
    case CURLE_OPERATION_TIMEDOUT:
        throw TransportError("The request to " + where + " timed out.");
    case CURLE_TOO_MANY_REDIRECTS:
        throw TransportError("The request to " + where + " was redirected too many times.");
    case CURLE_UNSUPPORTED_PROTOCOL:
        throw RedirectSchemeError("The request to " + where + " was redirected to an address that is not http or https.");
    case CURLE_COULDNT_RESOLVE_HOST:
        throw TransportError("The server " + where + " could not be found.");
    case CURLE_COULDNT_CONNECT:
        throw TransportError("Could not connect to " + where + ".");
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
        throw TransportError("The secure connection to " + where + " could not be verified.");
    default:
        throw TransportError("The request to " + where + " failed: " + libcurl().easyStrerror(rc) + ".");
    }
}

// The final response's status and address (after redirects) beside the headers and body read.
Response finishedResponse(CURL* c, CallState& state) {
    long status = 0;
    libcurl().easyGetinfo(c, CURLINFO_RESPONSE_CODE, &status);
    state.response.status = status;
    char* effective = nullptr;
    if (libcurl().easyGetinfo(c, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
        state.response.effectiveURL = effective;
    } else {
        state.response.effectiveURL = state.request->url;
    }
    return std::move(state.response);
}

Response perform(const Request& request) {
    libcurl();  // loads the library (or says why it cannot) before the request is judged
    const std::string scheme = schemeOf(request.url);
    checkRequest(request, scheme);

    CurlHandle curl;
    if (!curl.handle) throw TransportError("The network library could not start a request.");
    CallState state;
    state.request = &request;
    state.handle = curl.handle;
    state.firstHost = hostOf(request.url);

    const Environment environment = processEnvironment();
    applyAddressPolicy(curl, state, scheme, environment);
    setTransferOptions(curl.handle, state, environment);
    setMethodBodyAndHeaders(curl, request);

    const CURLcode rc = libcurl().easyPerform(curl.handle);
    throwIfFailed(rc, state, describeHost(state.firstHost));
    return finishedResponse(curl.handle, state);
}

}  // namespace

std::string noProxyList(const Environment& environment) {
    constexpr std::string_view thisMachine = "localhost,127.0.0.1,::1";
    std::optional<std::string> given = environment ? environment("no_proxy") : std::nullopt;
    if ((!given || given->empty()) && environment) given = environment("NO_PROXY");
    std::string list = given ? text::trim(*given) : std::string();
    if (list == "*") return list;
    while (!list.empty() && (list.back() == ',' || list.back() == ' ')) list.pop_back();
    return list.empty() ? std::string(thisMachine) : list + "," + std::string(thisMachine);
}

std::string hostOf(std::string_view url) {
    const CurlLibrary* curl = loadedCurl();
    if (!curl) return {};  // without libcurl no URL is parsed its way
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl->urlNew(), curl->urlCleanup);
    if (!u) return {};
    std::string copy(url);
    if (curl->urlSet(u.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
    char* host = nullptr;
    if (curl->urlGet(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return {};
    std::string out(host);
    curl->freeMemory(host);
    return out;
}

Transport curlTransport() {
    return [](const Request& request) { return perform(request); };
}

}  // namespace welmora::http
