/*
 * Shared request steps for the language-model clients. A client encodes its JSON body first, so
 * invalid UTF-8 throws before anything is sent. It then posts the text once with post, and turns a
 * failed response into a message with errorMessage. joinTrimmed builds endpoint addresses and uses
 * parsesAsAddress to decide whether the joined text can replace the base.
 */
#include "kit/ai/llm_exchange.hpp"

#include "kit/ai/llm_provider.hpp"
#include "kit/support/json_read.hpp"
#include "kit/support/text.hpp"
#include "kit/support/url.hpp"
#include "kit/support_http/address_policy.hpp"

#include <sys/socket.h>

#include <algorithm>

namespace welmora::llm_exchange {

using nlohmann::json;

std::string encode(const json& body) {
    try {
        return body.dump();
    } catch (const json::exception&) {
        throw Error("The request to the language model could not be encoded: it holds text that is not valid UTF-8.");
    }
}

http::Response post(const http::Transport& transport, const std::string& url, std::vector<http::Header> headers,
                    const std::string& body, std::string_view apiKey) {
    http::Request request;
    // The scheme is lowercased before comparing, so "HTTP" and "Http" also take the plain-http
    // path; an https address or an empty key skips every check below.
    if (!apiKey.empty() && text::asciiLower(url::scheme(url)) == "http") {
        // A key over plain http goes only to this machine or a private network (a model server
        // on the local network); the transport refuses any other peer it would reach.
        // The host as the transport reads it, so this check and the transport's judge one host.
        const std::string host = http::hostOf(url);
        const auto literal = http::literalAddress(host);
        // A host written as a literal IP address is judged here, before sending: a public one
        // throws and no request is made.
        if (literal && !http::isLocalNetworkAddress(reinterpret_cast<const sockaddr*>(&*literal))) {
            throw InsecureKeyTransportError("The API key was not sent: " + host +
                                            " is addressed over plain http and is not on this machine or a private "
                                            "network. Use an https address.");
        }
        // A host that is neither a literal nor a name cannot be judged, so the key is refused.
        if (!literal && host.empty()) throw InsecureKeyTransportError("The API key was not sent: the address has no host.");
        // Set both for a local literal and for a host name; for a name, only the transport's check
        // on the peer it reaches stands between the key and a public host.
        request.localNetworkOnly = true;
    }
    request.method = "POST";
    request.url = url;
    request.headers.push_back({"Content-Type", "application/json"});
    for (auto& h : headers) request.headers.push_back(std::move(h));
    request.body = body;
    request.timeoutSeconds = 60;
    request.maxRedirects = 0;
    return transport(request);
}

// Example: status 401 with body {"error":{"message":"bad key"}} gives "bad key"; status 502 with
// an HTML body gives "unexpected status 502".
std::string errorMessage(long status, std::string_view body) {
    if (auto doc = json_read::parseObject(body)) {
        if (const json* error = json_read::object(*doc, "error")) {
            if (const std::string* message = json_read::string(*error, "message")) return *message;
        }
    }
    return "unexpected status " + std::to_string(status);
}

bool parsesAsAddress(const std::string& text) {
    // Any space, tab or line break anywhere rejects the text, even when a scheme is present.
    if (text.empty() || text.find_first_of(" \t\r\n") != std::string::npos) return false;
    return !url::scheme(text).empty();
}

// Example: a base ending in "/v1//" with path "/chat/completions" yields
// ".../v1/chat/completions", with one slash at the join.
std::string joinTrimmed(const std::string& base, const std::string& path) {
    std::string trimmed = base;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    std::string joined = trimmed + path;
    // An empty base gives "/chat/completions", which has no scheme, so the empty base itself comes
    // back.
    return parsesAsAddress(joined) ? joined : base;
}

}  // namespace welmora::llm_exchange
