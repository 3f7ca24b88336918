#include "server/http_request_parser.hpp"

#include "kit/support/hex.hpp"
#include "kit/support/url.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace welmora {

namespace {

char lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isTokenCharacter(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

}  // namespace

namespace http_grammar {

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowered(x) == lowered(y); });
}

bool isToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return isTokenCharacter(static_cast<unsigned char>(c)); });
}

bool isFieldValue(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != '\t') || u == 0x7F;
    });
}

}  // namespace http_grammar

using http_grammar::equalIgnoringCase;
using http_grammar::isFieldValue;
using http_grammar::isToken;

namespace {

const std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The comma-separated elements of every field named `name`, trimmed, empty ones dropped.
std::vector<std::string_view> listElements(const std::vector<HTTPHeader>& fields, std::string_view name) {
    std::vector<std::string_view> elements;
    for (const HTTPHeader& field : fields) {
        if (!equalIgnoringCase(field.name, name)) continue;
        std::string_view rest = field.value;
        while (true) {
            const std::size_t comma = rest.find(',');
            std::string_view element = trimmed(rest.substr(0, comma));
            if (!element.empty()) elements.push_back(element);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return elements;
}

bool hasField(const std::vector<HTTPHeader>& fields, std::string_view name) {
    return std::any_of(fields.begin(), fields.end(), [&](const HTTPHeader& field) { return equalIgnoringCase(field.name, name); });
}

bool listHas(const std::vector<HTTPHeader>& fields, std::string_view name, std::string_view token) {
    const std::vector<std::string_view> elements = listElements(fields, name);
    return std::any_of(elements.begin(), elements.end(), [&](std::string_view element) { return equalIgnoringCase(element, token); });
}

bool isUnreservedOrSubDelim(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return c != 0 && std::strchr("-._~!$&'()*+,;=", c) != nullptr;
}

bool isHexDigit(char c) { return hex::value(c) >= 0; }

// uri-host [ ":" port ] (RFC 3986): a bracketed IP literal, or a registered name or IPv4 address
// of unreserved characters, sub-delimiters and percent escapes; the port all digits. The value
// of a Host field, and the authority of an absolute request target (no user information).
bool isHostAndPort(std::string_view text) {
    std::string_view host = text;
    std::string_view port;
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos || close == 1) return false;
        const std::string_view literal = text.substr(1, close - 1);
        const bool literalOK = std::all_of(literal.begin(), literal.end(), [](char c) {
            return isHexDigit(c) || c == ':' || c == '.' || (c >= 'g' && c <= 'z') || (c >= 'G' && c <= 'Z') || c == '-' || c == '_' || c == '~';
        });
        if (!literalOK) return false;
        const std::string_view after = text.substr(close + 1);
        if (!after.empty() && after.front() != ':') return false;
        port = after.empty() ? after : after.substr(1);
        host = {};
    } else if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    for (std::size_t i = 0; i < host.size(); ++i) {
        if (host[i] == '%') {
            if (i + 2 >= host.size() || !isHexDigit(host[i + 1]) || !isHexDigit(host[i + 2])) return false;
            i += 2;
        } else if (!isUnreservedOrSubDelim(host[i])) {
            return false;
        }
    }
    return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// chunk-ext (RFC 9112 7.1.1): *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] ).
bool isChunkExtensions(std::string_view text) {
    std::size_t at = 0;
    const auto skipSpace = [&] {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    };
    const auto token = [&] {
        const std::size_t start = at;
        while (at < text.size() && isTokenCharacter(static_cast<unsigned char>(text[at]))) ++at;
        return at > start;
    };
    while (true) {
        if (at == text.size()) return true;
        skipSpace();
        if (at == text.size() || text[at] != ';') return false;
        ++at;
        skipSpace();
        if (!token()) return false;
        skipSpace();
        if (at == text.size() || text[at] != '=') continue;
        ++at;
        skipSpace();
        if (at < text.size() && text[at] == '"') {
            ++at;
            while (true) {
                if (at == text.size()) return false;
                const auto c = static_cast<unsigned char>(text[at]);
                if (c == '"') break;
                if (c == '\\') {
                    ++at;
                    if (at == text.size()) return false;
                } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
                    return false;
                }
                ++at;
            }
            ++at;
        } else if (!token()) {
            return false;
        }
    }
}

// How the body of a request is framed.
struct Framing {
    enum class Kind { none, length, chunked } kind = Kind::none;
    std::size_t length = 0;
};

// The framing the fields announce. Transfer-Encoding and Content-Length together, Content-Length
// values that differ or are not plain decimal numbers, and a transfer coding other than chunked
// alone are refused; a length over the limit is refused before any of the body is read.
Framing framingOf(const std::vector<HTTPHeader>& fields, std::size_t maxBodyBytes, int& refusal) {
    refusal = 0;
    const bool hasLength = hasField(fields, "Content-Length");
    if (hasField(fields, "Transfer-Encoding")) {
        if (hasLength) return refusal = 400, Framing{};
        const std::vector<std::string_view> codings = listElements(fields, "Transfer-Encoding");
        if (codings.size() != 1 || !equalIgnoringCase(codings.front(), "chunked")) return refusal = 501, Framing{};
        return {Framing::Kind::chunked, 0};
    }
    if (!hasLength) return {};
    std::optional<std::string_view> agreed;
    for (const HTTPHeader& field : fields) {
        if (!equalIgnoringCase(field.name, "Content-Length")) continue;
        // One field may repeat its value as a list ("5, 5"); an empty field is no number.
        std::string_view rest = field.value;
        while (true) {
            const std::size_t comma = rest.find(',');
            const std::string_view value = trimmed(rest.substr(0, comma));
            if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                return refusal = 400, Framing{};
            }
            if (agreed && *agreed != value) return refusal = 400, Framing{};
            agreed = value;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    std::string_view digits = *agreed;
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    // More digits than any limit has is over the limit, however many there are.
    if (digits.size() > 15) return refusal = 413, Framing{};
    std::size_t length = 0;
    for (char c : digits) length = length * 10 + static_cast<std::size_t>(c - '0');
    if (length > maxBodyBytes) return refusal = 413, Framing{};
    return {Framing::Kind::length, length};
}

}  // namespace

HTTPRequestParser::Progress HTTPRequestParser::parse(std::string_view input, std::size_t& used) {
    std::size_t at = 0;
    used = 0;
    try {
        while (true) {
            switch (state_) {
                case State::start: {
                    // Blank lines before a request are passed over, as HTTP asks of a server.
                    const std::string_view rest = input.substr(at);
                    if (rest.starts_with("\r\n")) {
                        at += 2;
                        continue;
                    }
                    if (rest.empty() || rest == "\r") {
                        used = at;
                        return Progress::needMore;
                    }
                    state_ = State::requestLine;
                    continue;
                }
                case State::requestLine: {
                    const auto text = line(input, at, HTTPHeadLimits::requestLineBytes, 414);
                    if (!text) break;
                    requestLine(*text);
                    state_ = State::fields;
                    continue;
                }
                case State::fields: {
                    const auto text = line(input, at, HTTPHeadLimits::fieldBytes, 431);
                    if (!text) break;
                    if (text->empty()) {
                        headDone();
                    } else {
                        field(*text);
                    }
                    continue;
                }
                case State::bodyAnnounced:
                    // The caller decides whether the body is wanted before any of it is read.
                    used = at;
                    return Progress::bodyAnnounced;
                case State::lengthBody:
                case State::chunkData: {
                    // The body is taken as it arrives, so its bytes are held once, here, and not
                    // also in the caller's input while the rest is waited for.
                    const std::size_t taken = std::min(input.size() - at, bodyLeft_);
                    takeBody(input.substr(at, taken));
                    at += taken;
                    bodyLeft_ -= taken;
                    if (bodyLeft_ > 0) break;
                    state_ = state_ == State::lengthBody ? State::complete : State::chunkEnd;
                    continue;
                }
                case State::chunkSize: {
                    const auto text = line(input, at, HTTPHeadLimits::chunkLineBytes, 400);
                    if (!text) break;
                    chunkSize(*text);
                    continue;
                }
                case State::chunkEnd: {
                    const auto text = line(input, at, 0, 400);
                    if (!text) break;
                    if (!text->empty()) throw Refused{400};
                    state_ = State::chunkSize;
                    continue;
                }
                case State::trailers: {
                    const auto text = line(input, at, HTTPHeadLimits::fieldBytes, 431);
                    if (!text) break;
                    if (text->empty()) {
                        state_ = State::complete;
                        continue;
                    }
                    // Trailers count with the head they close, against the same limit.
                    headBytes_ += text->size() + 2;
                    if (headBytes_ > HTTPHeadLimits::headBytes) throw Refused{431};
                    // Trailer fields are not used, but they are read by the rules of fields.
                    fieldParts(*text);
                    continue;
                }
                case State::complete:
                    used = at;
                    return Progress::complete;
                case State::refused:
                    used = at;
                    return Progress::refused;
            }
            // A line or a body that has not fully arrived.
            used = at;
            return Progress::needMore;
        }
    } catch (const Refused& refused) {
        state_ = State::refused;
        refusal_ = refused.status;
        used = at;
        return Progress::refused;
    }
}

std::optional<std::string_view> HTTPRequestParser::line(std::string_view input, std::size_t& at, std::size_t limit, int tooLong) {
    const std::string_view rest = input.substr(at);
    const std::size_t end = rest.find('\n', scanned_);
    if (end == std::string_view::npos) {
        // The CR of the line's end may be here already; anything more is over the limit.
        if (rest.size() > limit + 1) throw Refused{tooLong};
        scanned_ = rest.size();
        return std::nullopt;
    }
    // A line ends in CRLF only. A bare LF would end it for one reader and not for another (a
    // front end that reads the same bytes), so it is refused as soon as it is seen.
    if (end == 0 || rest[end - 1] != '\r') throw Refused{400};
    if (end - 1 > limit) throw Refused{tooLong};
    scanned_ = 0;
    at += end + 1;
    return rest.substr(0, end - 1);
}

void HTTPRequestParser::requestLine(std::string_view text) {
    const std::size_t first = text.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : text.find(' ', first + 1);
    if (second == std::string_view::npos || text.find(' ', second + 1) != std::string_view::npos) throw Refused{400};
    const std::string_view method = text.substr(0, first);
    const std::string_view target = text.substr(first + 1, second - first - 1);
    const std::string_view version = text.substr(second + 1);
    if (std::find(std::begin(kMethods), std::end(kMethods), method) == std::end(kMethods)) throw Refused{400};
    const bool targetOK = !target.empty() && std::none_of(target.begin(), target.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7F;
    });
    if (!targetOK) throw Refused{400};
    if (version != "HTTP/1.1" && version != "HTTP/1.0") throw Refused{400};
    http11_ = version == "HTTP/1.1";
    request_.method = std::string(method);
    request_.target = originForm(target);
    headBytes_ += text.size() + 2;
}

// A target in absolute form ("http://host:port/path?query"), which a server must accept, is
// handed on as the path and query it names; its authority must be a host and port. A target
// in origin form ("/path?query") and the asterisk form pass as they are.
std::string HTTPRequestParser::originForm(std::string_view target) {
    if (target.starts_with('/') || target == "*") return std::string(target);
    const std::string_view scheme = url::scheme(target);
    if (!equalIgnoringCase(scheme, "http") && !equalIgnoringCase(scheme, "https")) throw Refused{400};
    if (target.substr(scheme.size() + 1, 2) != "//") throw Refused{400};
    const std::string_view rest = target.substr(scheme.size() + 3);
    const std::size_t pathStart = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, pathStart);
    if (authority.empty() || !isHostAndPort(authority)) throw Refused{400};
    if (pathStart == std::string_view::npos) return "/";
    if (rest[pathStart] == '#') throw Refused{400};
    if (rest[pathStart] == '?') return "/" + std::string(rest.substr(pathStart));
    return std::string(rest.substr(pathStart));
}

void HTTPRequestParser::field(std::string_view text) {
    headBytes_ += text.size() + 2;
    if (headBytes_ > HTTPHeadLimits::headBytes || request_.headers.size() == HTTPHeadLimits::fields) throw Refused{431};
    const auto [name, value] = fieldParts(text);
    // Room for the fields of an ordinary request at once, rather than growing field by field.
    if (request_.headers.empty()) request_.headers.reserve(16);
    request_.headers.push_back({std::string(name), std::string(value)});
}

// A field line's name and trimmed value: no line folding, no stray CR, no space before the
// colon, a token for a name and no control character in the value.
std::pair<std::string_view, std::string_view> HTTPRequestParser::fieldParts(std::string_view text) {
    if (text.front() == ' ' || text.front() == '\t' || text.find_first_of("\r\n") != std::string_view::npos) throw Refused{400};
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) throw Refused{400};
    const std::string_view name = text.substr(0, colon);
    const std::string_view value = trimmed(text.substr(colon + 1));
    if (!isToken(name) || !isFieldValue(value)) throw Refused{400};
    return {name, value};
}

void HTTPRequestParser::headDone() {
    // HTTP/1.1 names its host in exactly one Host field; an HTTP/1.0 request may leave it out.
    // A request with two, or one that is not a host and port, could be read as meant for one
    // host here and for another by whatever else reads it.
    std::size_t hosts = 0;
    for (const HTTPHeader& field : request_.headers) {
        if (!equalIgnoringCase(field.name, "Host")) continue;
        if (++hosts > 1 || !isHostAndPort(field.value)) throw Refused{400};
    }
    if (http11_ && hosts == 0) throw Refused{400};
    // HTTP/1.0 has no transfer codings: a recipient that reads the body by its length or to
    // the end of the stream would frame it differently.
    if (!http11_ && hasField(request_.headers, "Transfer-Encoding")) throw Refused{400};
    keepOpen_ = true;
    if (listHas(request_.headers, "Connection", "close")) keepOpen_ = false;
    if (!http11_ && !listHas(request_.headers, "Connection", "keep-alive")) keepOpen_ = false;

    int refusal = 0;
    const Framing framing = framingOf(request_.headers, maxBodyBytes_, refusal);
    if (refusal != 0) throw Refused{refusal};
    continueAsked_ = framing.kind != Framing::Kind::none && http11_ && listHas(request_.headers, "Expect", "100-continue");
    switch (framing.kind) {
        case Framing::Kind::none: state_ = State::complete; break;
        case Framing::Kind::length:
            if (framing.length == 0) {
                state_ = State::complete;
                break;
            }
            bodyLeft_ = framing.length;
            announcedLength_ = framing.length;
            state_ = State::bodyAnnounced;
            break;
        case Framing::Kind::chunked:
            announcedLength_.reset();
            state_ = State::bodyAnnounced;
            break;
    }
}

void HTTPRequestParser::admitBody(std::size_t maxBodyBytes) {
    if (state_ != State::bodyAnnounced) return;
    bodyLimit_ = std::min(maxBodyBytes, maxBodyBytes_);
    continueWanted_ = continueAsked_;
    if (announcedLength_) {
        if (*announcedLength_ > bodyLimit_) {
            state_ = State::refused;
            refusal_ = 413;
            return;
        }
        state_ = State::lengthBody;
    } else {
        state_ = State::chunkSize;
    }
}

// A chunk's size in hexadecimal digits, then extensions after ";" (read by their grammar, then
// ignored). A size line that is not that (a sign, "0x", a space before the size, no digit, an
// extension that is no name or value) is refused at once, and so is a size that would take the body
// past the limit, before any of its bytes is waited for. A size of 0 ends the chunks; trailer
// fields follow up to a blank line.
void HTTPRequestParser::chunkSize(std::string_view text) {
    const std::size_t digits = std::find_if_not(text.begin(), text.end(), isHexDigit) - text.begin();
    std::string_view size = text.substr(0, digits);
    if (size.empty() || !isChunkExtensions(text.substr(digits))) throw Refused{400};
    while (size.size() > 1 && size.front() == '0') size.remove_prefix(1);
    if (size.size() > 15) throw Refused{413};
    std::size_t count = 0;
    for (char c : size) count = count * 16 + static_cast<std::size_t>(hex::value(c));
    if (count == 0) {
        state_ = State::trailers;
        return;
    }
    if (count > bodyLimit_ - request_.body.size()) throw Refused{413};
    bodyLeft_ = count;
    state_ = State::chunkData;
}

void HTTPRequestParser::takeBody(std::string_view bytes) {
    std::string& body = request_.body;
    const std::size_t needed = body.size() + bytes.size();
    if (needed > body.capacity()) {
        // The storage doubles as bytes come, up to the length announced, so a body is copied
        // a few times over its whole size at most, and a length announced but never sent costs
        // nothing: what the body holds is what it has been sent, twice over at most.
        constexpr std::size_t kFirstBodyBytes = 16 * 1024;
        std::size_t wanted = std::max({needed, body.capacity() * 2, kFirstBodyBytes});
        if (announcedLength_) wanted = std::min(wanted, std::max(*announcedLength_, needed));
        // A new string asked for its size gets exactly that; reserve() on the old one would
        // round a request below twice its size up to twice.
        std::string grown;
        grown.reserve(wanted);
        grown.append(body);
        body.swap(grown);
    }
    body.append(bytes);
}

HTTPRequest HTTPRequestParser::takeRequest() {
    HTTPRequest request = std::move(request_);
    reset();
    return request;
}

bool HTTPRequestParser::takeContinueWanted() {
    const bool wanted = continueWanted_;
    continueWanted_ = false;
    return wanted;
}

void HTTPRequestParser::reset() {
    state_ = State::start;
    scanned_ = 0;
    request_ = HTTPRequest{};
    http11_ = true;
    continueWanted_ = false;
    continueAsked_ = false;
    headBytes_ = 0;
    bodyLeft_ = 0;
    bodyLimit_ = maxBodyBytes_;
    announcedLength_.reset();
}

}  // namespace welmora
