#pragma once
// What the three language-model clients share: encoding the request, the single POST, the
// success test and the reading of error bodies. Used only by the clients.
#include "kit/support_http/http.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace welmora::llm_exchange {

// Compact JSON. Throws Error when a text in the body is not UTF-8; nothing is sent then.
std::string encode(const nlohmann::json& body);

// One POST of `body` with "Content-Type: application/json" and `headers`, a 60-second limit,
// no redirects, no second attempt. `apiKey` is the key the headers carry ("" for none): over
// plain http a key goes only to this machine or a private network. An address written as a
// public IP address is refused here (InsecureKeyTransportError); for a name, the request asks
// the transport to refuse every peer that is not on this machine or a private network.
http::Response post(const http::Transport& transport, const std::string& url, std::vector<http::Header> headers,
                    const std::string& body, std::string_view apiKey);

// The message of a failed response: the body's "error"."message" text, else
// "unexpected status <status>".
std::string errorMessage(long status, std::string_view body);

// Whether the text parses as an absolute address (a scheme and the rest).
bool parsesAsAddress(const std::string& text);

// `base` without trailing "/" characters, followed by `path`; `base` itself when the result
// does not parse as an address.
std::string joinTrimmed(const std::string& base, const std::string& path);

}  // namespace welmora::llm_exchange
