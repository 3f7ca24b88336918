#include "kit/ai/llm_exchange.hpp"

#include "kit/ai/llm_provider.hpp"
#include "kit/support/text.hpp"

#include <arpa/inet.h>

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

bool isLoopbackHost(const std::string& url) {
    std::string host = text::asciiLower(http::hostOf(url));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host == "localhost" || text::endsWith(host, ".localhost")) return true;
    unsigned char v4[4];
    if (inet_pton(AF_INET, host.c_str(), v4) == 1) return v4[0] == 127;
    unsigned char v6[16];
    if (inet_pton(AF_INET6, host.c_str(), v6) == 1) {
        static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return std::equal(v6, v6 + 16, loopback);
    }
    return false;
}

http::Response post(const http::Transport& transport, const std::string& url, std::vector<http::Header> headers,
                    const std::string& body, std::string_view apiKey) {
    if (!apiKey.empty() && text::asciiLower(url.substr(0, url.find(':'))) == "http" && !isLoopbackHost(url)) {
        std::string host = http::hostOf(url);
        throw InsecureKeyTransportError("The API key was not sent: " + (host.empty() ? std::string("the server") : host) +
                                        " is addressed over plain http. Use an https address.");
    }
    http::Request request;
    request.method = "POST";
    request.url = url;
    request.headers.push_back({"Content-Type", "application/json"});
    for (auto& h : headers) request.headers.push_back(std::move(h));
    request.body = body;
    request.timeoutSeconds = 60;
    request.maxRedirects = 0;
    return transport(request);
}

std::optional<json> parseObject(std::string_view body) {
    json parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

std::string errorMessage(long status, std::string_view body) {
    if (auto doc = parseObject(body)) {
        auto error = doc->find("error");
        if (error != doc->end() && error->is_object()) {
            auto message = error->find("message");
            if (message != error->end() && message->is_string()) return message->get<std::string>();
        }
    }
    return "unexpected status " + std::to_string(status);
}

std::int64_t counter(const json& object, const char* key) {
    if (!object.is_object()) return 0;
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return 0;
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        return v > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(v);
    }
    return it->get<std::int64_t>();
}

const json* objectArray(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end() || !it->is_array()) return nullptr;
    for (const auto& element : *it) {
        if (!element.is_object()) return nullptr;
    }
    return &*it;
}

const json* objectMember(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end() || !it->is_object()) return nullptr;
    return &*it;
}

std::string stringMember(const json& object, const char* key, std::string fallback) {
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return fallback;
    return it->get<std::string>();
}

bool parsesAsAddress(const std::string& text) {
    if (text.empty() || text.find_first_of(" \t\r\n") != std::string::npos) return false;
    auto colon = text.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    for (std::size_t i = 0; i < colon; ++i) {
        char c = text[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!ok) return false;
    }
    return true;
}

std::string joinTrimmed(const std::string& base, const std::string& path) {
    std::string trimmed = base;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    std::string joined = trimmed + path;
    return parsesAsAddress(joined) ? joined : base;
}

}  // namespace welmora::llm_exchange
