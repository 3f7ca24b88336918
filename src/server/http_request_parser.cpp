#include "server/http_request_parser.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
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
                case State::lengthBody:
                case State::chunkData: {
                    if (input.size() - at < bodyLeft_) break;
                    request_.body.append(input.substr(at, bodyLeft_));
                    at += bodyLeft_;
                    bodyLeft_ = 0;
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
                    headBytes_ += text->size() + 2;
                    if (headBytes_ > HTTPHeadLimits::headBytes) throw Refused{431};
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
    const std::size_t end = rest.find("\r\n", scanned_);
    if (end == std::string_view::npos) {
        if (rest.size() > limit + 1) throw Refused{tooLong};
        // The last byte may be the CR of a CRLF still to come.
        scanned_ = rest.empty() ? 0 : rest.size() - 1;
        return std::nullopt;
    }
    if (end > limit) throw Refused{tooLong};
    scanned_ = 0;
    at += end + 2;
    return rest.substr(0, end);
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
    request_.target = std::string(target);
}

void HTTPRequestParser::field(std::string_view text) {
    headBytes_ += text.size() + 2;
    if (headBytes_ > HTTPHeadLimits::headBytes || request_.headers.size() == HTTPHeadLimits::fields) throw Refused{431};
    // No line folding, no stray CR or LF, no space before the colon.
    if (text.front() == ' ' || text.front() == '\t' || text.find_first_of("\r\n") != std::string_view::npos) throw Refused{400};
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) throw Refused{400};
    const std::string_view name = text.substr(0, colon);
    const std::string_view value = trimmed(text.substr(colon + 1));
    if (!isToken(name) || !isFieldValue(value)) throw Refused{400};
    request_.headers.push_back({std::string(name), std::string(value)});
}

void HTTPRequestParser::headDone() {
    keepOpen_ = true;
    if (listHas(request_.headers, "Connection", "close")) keepOpen_ = false;
    if (!http11_ && !listHas(request_.headers, "Connection", "keep-alive")) keepOpen_ = false;

    int refusal = 0;
    const Framing framing = framingOf(request_.headers, maxBodyBytes_, refusal);
    if (refusal != 0) throw Refused{refusal};
    if (framing.kind != Framing::Kind::none && http11_ && listHas(request_.headers, "Expect", "100-continue")) continueWanted_ = true;
    headBytes_ = 0;
    switch (framing.kind) {
        case Framing::Kind::none: state_ = State::complete; break;
        case Framing::Kind::length:
            bodyLeft_ = framing.length;
            request_.body.reserve(framing.length);
            state_ = State::lengthBody;
            break;
        case Framing::Kind::chunked: state_ = State::chunkSize; break;
    }
}

// A chunk's size in hexadecimal digits (extensions after ";" ignored). A size line that is not
// that (a sign, "0x", no digit) is refused at once, and so is a size that would take the body
// past the limit, before any of its bytes is waited for. A size of 0 ends the chunks; trailer
// fields follow up to a blank line.
void HTTPRequestParser::chunkSize(std::string_view text) {
    std::string_view size = trimmed(text.substr(0, text.find(';')));
    if (size.empty() || !std::all_of(size.begin(), size.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
        throw Refused{400};
    }
    while (size.size() > 1 && size.front() == '0') size.remove_prefix(1);
    if (size.size() > 15) throw Refused{413};
    std::size_t count = 0;
    for (char c : size) count = count * 16 + static_cast<std::size_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : lowered(c) - 'a' + 10);
    if (count == 0) {
        state_ = State::trailers;
        return;
    }
    if (count > maxBodyBytes_ - request_.body.size()) throw Refused{413};
    bodyLeft_ = count;
    state_ = State::chunkData;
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
    headBytes_ = 0;
    bodyLeft_ = 0;
}

}  // namespace welmora
