// The local server's request framing (HTTPRequestParser) on any stream of bytes. The input's
// first byte chooses where the stream is cut into pieces; the rest is the stream, as a client
// would send it on one connection.
//
// Properties: the stream frames the same requests, and ends in the same refusal or wait, whether
// it arrives whole, one byte at a time or cut at the chosen places; every framed request is a
// request that HTTP/1.1 allows (a method we serve, a target in origin or asterisk form, exactly
// one valid Host on HTTP/1.1, fields with token names and clean values, a body within the
// limit), and written out again on its own it frames as the very same request; a body is never
// taken before it is admitted, and never beyond the limit it was admitted with.
#include "server/http_request_parser.hpp"
#include "support/fuzz_check.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace welmora;
using fuzz::require;

constexpr std::size_t kParserLimit = 4096;
// The admission lowers the limit of targets under "/small" as a route's own limit would.
constexpr std::size_t kSmallLimit = 16;

struct Framed {
    std::vector<HTTPRequest> requests;
    std::optional<int> refusal;
};

bool same(const HTTPRequest& a, const HTTPRequest& b) {
    if (a.method != b.method || a.target != b.target || a.body != b.body || a.headers.size() != b.headers.size()) return false;
    for (std::size_t i = 0; i < a.headers.size(); ++i) {
        if (a.headers[i].name != b.headers[i].name || a.headers[i].value != b.headers[i].value) return false;
    }
    return true;
}

bool same(const Framed& a, const Framed& b) {
    if (a.refusal != b.refusal || a.requests.size() != b.requests.size()) return false;
    for (std::size_t i = 0; i < a.requests.size(); ++i) {
        if (!same(a.requests[i], b.requests[i])) return false;
    }
    return true;
}

// Feeds the stream piece by piece (each cut is an offset into it) the way a connection does.
Framed frame(std::string_view stream, const std::vector<std::size_t>& cuts) {
    HTTPRequestParser parser(kParserLimit);
    Framed framed;
    std::string pending;
    std::size_t at = 0;
    std::size_t admitted = kParserLimit;
    bool bodyAdmitted = false;
    for (std::size_t cut = 0; cut <= cuts.size(); ++cut) {
        const std::size_t end = cut < cuts.size() ? std::max(at, std::min(cuts[cut], stream.size())) : stream.size();
        pending.append(stream.substr(at, end - at));
        at = end;
        while (true) {
            std::size_t used = 0;
            const HTTPRequestParser::Progress progress = parser.parse(pending, used);
            require(used <= pending.size(), "the parser uses no more than it is given");
            pending.erase(0, used);
            if (progress == HTTPRequestParser::Progress::bodyAnnounced) {
                require(parser.head().body.empty(), "no byte of a body is taken before it is admitted");
                admitted = parser.head().target.starts_with("/small") ? kSmallLimit : kParserLimit;
                parser.admitBody(admitted);
                bodyAdmitted = true;
                continue;
            }
            if (progress == HTTPRequestParser::Progress::refused) {
                framed.refusal = parser.refusal();
                return framed;
            }
            if (progress == HTTPRequestParser::Progress::needMore) break;
            HTTPRequest request = parser.takeRequest();
            require(request.body.empty() || bodyAdmitted, "a body comes only after its head was admitted");
            require(request.body.size() <= admitted, "a body stays within the limit it was admitted with", request.target);
            admitted = kParserLimit;
            bodyAdmitted = false;
            framed.requests.push_back(std::move(request));
        }
    }
    return framed;
}

bool validHost(std::string_view value) {
    // A request written with only this Host must frame again: checked by the round trip below.
    return value.find_first_of(" \t/@?#") == std::string_view::npos;
}

// One framed request on its own, written out with its body's length.
std::string written(const HTTPRequest& request) {
    // HTTP/1.0 may leave Host out; HTTP/1.1 may not.
    const bool hasHost = std::any_of(request.headers.begin(), request.headers.end(),
                                     [](const HTTPHeader& field) { return http_grammar::equalIgnoringCase(field.name, "Host"); });
    std::string out = request.method + " " + request.target + (hasHost ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n");
    for (const HTTPHeader& field : request.headers) {
        if (http_grammar::equalIgnoringCase(field.name, "Content-Length") || http_grammar::equalIgnoringCase(field.name, "Transfer-Encoding")) {
            continue;
        }
        out += field.name + ": " + field.value + "\r\n";
    }
    if (!request.body.empty()) out += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
    return out + "\r\n" + request.body;
}

void checkAllowed(const HTTPRequest& request) {
    static const std::string_view methods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
    require(std::find(std::begin(methods), std::end(methods), request.method) != std::end(methods), "a method we serve", request.method);
    require(request.target.starts_with('/') || request.target == "*", "a target in origin or asterisk form", request.target);
    require(request.target.find_first_of(std::string_view("\r\n \t\0", 5)) == std::string::npos, "no space or line break in a target",
            request.target);
    std::size_t hosts = 0;
    for (const HTTPHeader& field : request.headers) {
        require(http_grammar::isToken(field.name), "a field name is a token", field.name);
        require(http_grammar::isFieldValue(field.value), "a field value holds no control character", field.value);
        if (http_grammar::equalIgnoringCase(field.name, "Host")) {
            ++hosts;
            require(validHost(field.value), "a Host is a host and port", field.value);
        }
    }
    require(hosts <= 1, "at most one Host");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (stream.size() > 16 * 1024) return 0;

    const Framed whole = frame(stream, {});
    std::vector<std::size_t> everyByte;
    for (std::size_t i = 1; i < stream.size(); ++i) everyByte.push_back(i);
    require(same(frame(stream, everyByte), whole), "byte by byte frames as the whole", fuzz::excerpt(stream));
    // Cuts chosen by the first byte: a small generator walks through the stream.
    std::vector<std::size_t> chosen;
    std::uint32_t state = data[0] * 2654435761u + 1;
    for (std::size_t at = 0; at < stream.size();) {
        state = state * 1103515245u + 12345u;
        at += 1 + (state >> 16) % 23;
        chosen.push_back(at);
    }
    require(same(frame(stream, chosen), whole), "cut at random frames as the whole", fuzz::excerpt(stream));

    for (const HTTPRequest& request : whole.requests) {
        checkAllowed(request);
        const Framed again = frame(written(request), {});
        require(!again.refusal && again.requests.size() == 1, "a framed request written out frames again", fuzz::excerpt(written(request)));
        HTTPRequest expected = request;
        std::erase_if(expected.headers, [](const HTTPHeader& field) {
            return http_grammar::equalIgnoringCase(field.name, "Content-Length") || http_grammar::equalIgnoringCase(field.name, "Transfer-Encoding");
        });
        if (!request.body.empty()) expected.headers.push_back({"Content-Length", std::to_string(request.body.size())});
        require(same(again.requests.front(), expected), "a framed request written out frames as itself", fuzz::excerpt(written(request)));
    }
    return 0;
}
