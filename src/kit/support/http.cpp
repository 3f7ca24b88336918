#include "kit/support/http.hpp"

#include "kit/support/text.hpp"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

namespace welmora::http {

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (text::asciiLower(h.name) == text::asciiLower(name)) return h.value;
    }
    return std::nullopt;
}

namespace {

bool isPublicIPv4(std::uint32_t a) {  // host byte order
    auto in = [a](std::uint32_t net, int bits) {
        std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
        return (a & mask) == net;
    };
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
    static const unsigned char zero[16] = {};
    if (std::memcmp(b, zero, 16) == 0) return false;                          // ::
    if (std::memcmp(b, zero, 15) == 0 && b[15] == 1) return false;            // ::1
    auto embedded = [b](int at) {
        return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
               (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]};
    };
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, mapped, 12) == 0) return isPublicIPv4(embedded(12));  // ::ffff:a.b.c.d
    if (std::memcmp(b, zero, 12) == 0) return isPublicIPv4(embedded(12));    // ::a.b.c.d
    static const unsigned char nat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
    if (std::memcmp(b, nat64, 12) == 0) return isPublicIPv4(embedded(12));   // 64:ff9b::/96
    if ((b[0] & 0xfe) == 0xfc) return false;                                  // fc00::/7 unique local
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;                  // fe80::/10 link-local
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return false;                  // fec0::/10 site-local
    if (b[0] == 0xff) return false;                                           // multicast
    return true;
}

void initCurlOnce() {
    // libcurl's process-wide setup, run once before the first handle (thread-safe static).
    static const bool ready = [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return false;
        return true;
    }();
    if (!ready) throw TransportError("The network library could not be initialised.");
}

struct CallState {
    const Request* request = nullptr;
    Response response;
    bool overCap = false;
    bool refusedPeer = false;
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

curl_socket_t onOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto* state = static_cast<CallState*>(user);
    if (purpose == CURLSOCKTYPE_IPCXN && state->request->publicAddressesOnly &&
        !isPublicAddress(&address->addr)) {
        state->refusedPeer = true;
        return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

bool hasHeaderBreak(std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string schemeOf(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos) return {};
    return text::asciiLower(url.substr(0, colon));
}

struct CurlHandle {
    CURL* handle = curl_easy_init();
    curl_slist* headers = nullptr;
    ~CurlHandle() {
        curl_slist_free_all(headers);
        if (handle) curl_easy_cleanup(handle);
    }
};

Response perform(const Request& request) {
    initCurlOnce();
    std::string host = hostOf(request.url);
    std::string where = host.empty() ? std::string("the server") : host;
    std::string scheme = schemeOf(request.url);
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

    CurlHandle curl;
    if (!curl.handle) throw TransportError("The network library could not start a request.");
    CURL* c = curl.handle;
    CallState state;
    state.request = &request;

    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, request.connectTimeoutSeconds);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, request.timeoutSeconds);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.maxRedirects > 0 ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(request.maxRedirects));
    // Loopback services (a local model server, tests) are never sent through a proxy.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Welmora");
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxResponseBytes));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &state);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &state);

    if (request.method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
        if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    // No "Expect: 100-continue" round trip for larger bodies.
    curl.headers = curl_slist_append(curl.headers, "Expect:");
    for (const auto& h : request.headers) {
        std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        curl.headers = curl_slist_append(curl.headers, line.c_str());
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, curl.headers);

    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK && state.refusedPeer) {
        throw TransportError("The address of " + where + " is not a public internet address, so it was not contacted.");
    }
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

    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    state.response.status = status;
    char* effective = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
        state.response.effectiveURL = effective;
    } else {
        state.response.effectiveURL = request.url;
    }
    return std::move(state.response);
}

}  // namespace

bool isPublicAddress(const sockaddr* address) {
    if (!address) return false;
    if (address->sa_family == AF_INET) {
        sockaddr_in v4{};
        std::memcpy(&v4, address, sizeof v4);
        return isPublicIPv4(ntohl(v4.sin_addr.s_addr));
    }
    if (address->sa_family == AF_INET6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, address, sizeof v6);
        return isPublicIPv6(v6.sin6_addr.s6_addr);
    }
    return false;
}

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

Transport curlTransport() {
    return [](const Request& request) { return perform(request); };
}

}  // namespace welmora::http
