#include "server/http_connection.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace welmora {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Limits of a request head: the request line, one field line, the whole head and the number of
// fields.
constexpr std::size_t kMostRequestLineBytes = 8 * 1024;
constexpr std::size_t kMostFieldBytes = 80 * 1024;
constexpr std::size_t kMostHeadBytes = 1024 * 1024;
constexpr std::size_t kMostFields = 256;
// A chunk-size line, extensions included; and the trailer fields after the last chunk.
constexpr std::size_t kMostChunkLineBytes = 4 * 1024;
// While idle, the wait for the next request is cut into slices, so a stopping server is noticed.
constexpr milliseconds kIdleSlice{100};
// How long, and for how many bytes, a refused request's remaining body is read and dropped.
constexpr milliseconds kLinger{2000};
constexpr std::size_t kMostLingerBytes = 64 * 1024 * 1024;

const std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};

// A request that cannot be served as sent: answered with `status` and an empty body, then the
// connection closes (what follows on it can no longer be told apart from this request's body).
struct Refused {
    int status;
};

// The connection ended, or went quiet, before a request began: nothing is answered.
struct Ended {};

char lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowered(x) == lowered(y); });
}

bool isTokenCharacter(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool isToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return isTokenCharacter(static_cast<unsigned char>(c)); });
}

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

// A field value may hold no control character other than a tab.
bool isFieldValue(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != '\t') || u == 0x7F;
    });
}

// How the body of a request is framed.
struct Framing {
    enum class Kind { none, length, chunked } kind = Kind::none;
    std::size_t length = 0;
};

// The framing the fields announce, or Refused. Transfer-Encoding and Content-Length together,
// Content-Length values that differ or are not plain decimal numbers, and a transfer coding
// other than chunked alone are refused; a length over the limit is refused before any of the
// body is read.
Framing framingOf(const std::vector<HTTPHeader>& fields, std::size_t maxBodyBytes) {
    const bool hasLength = hasField(fields, "Content-Length");
    if (hasField(fields, "Transfer-Encoding")) {
        if (hasLength) throw Refused{400};
        const std::vector<std::string_view> codings = listElements(fields, "Transfer-Encoding");
        if (codings.size() != 1 || !equalIgnoringCase(codings.front(), "chunked")) throw Refused{501};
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
            if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) throw Refused{400};
            if (agreed && *agreed != value) throw Refused{400};
            agreed = value;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    std::string_view digits = *agreed;
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    // More digits than any limit has is over the limit, however many there are.
    if (digits.size() > 15) throw Refused{413};
    std::size_t length = 0;
    for (char c : digits) length = length * 10 + static_cast<std::size_t>(c - '0');
    if (length > maxBodyBytes) throw Refused{413};
    return {Framing::Kind::length, length};
}

class Connection {
public:
    Connection(int fd, const HTTPHandler& handler, const HTTPConnectionSettings& settings)
        : fd_(fd), handler_(handler), settings_(settings) {}

    // Serves one request; false when the connection is to close.
    bool serveOne() {
        HTTPRequest request;
        bool keepOpen = true;
        try {
            readHead(request, keepOpen);
            const Framing framing = framingOf(request.headers, settings_.maxBodyBytes);
            if (framing.kind != Framing::Kind::none && http11_ && listHas(request.headers, "Expect", "100-continue")) {
                if (!send("HTTP/1.1 100 Continue\r\n\r\n")) return false;
            }
            if (framing.kind == Framing::Kind::length) request.body = take(framing.length);
            if (framing.kind == Framing::Kind::chunked) request.body = readChunks();
        } catch (const Refused& refused) {
            if (writeAnswer(HTTPResponse{refused.status, std::nullopt, "", {}}, false, false)) lingerAfterRefusal();
            return false;
        } catch (const Ended&) {
            return false;
        }

        const bool head = request.method == "HEAD";
        HTTPResponse response;
        if (head && !settings_.answerHead) {
            response.status = 404;
        } else {
            try {
                response = handler_(request);
            } catch (...) {
                response = HTTPResponse{500, std::nullopt, "", {}};
            }
        }
        return writeAnswer(response, head, keepOpen) && keepOpen;
    }

private:
    // Waits for more bytes and appends them. An idle wait (before a request begins) may end the
    // connection quietly; a wait inside a request that times out is answered 408.
    void receive(bool idle) {
        const milliseconds limit = idle ? settings_.idleTimeout : settings_.readTimeout;
        const Clock::time_point deadline = Clock::now() + limit;
        while (true) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                if (idle) throw Ended{};
                throw Refused{408};
            }
            pollfd ready{fd_, POLLIN, 0};
            const int waited = ::poll(&ready, 1, static_cast<int>(std::min(left, idle ? kIdleSlice : left).count()));
            if (waited < 0) {
                if (errno == EINTR) continue;
                throw Ended{};
            }
            if (waited == 0) {
                if (idle && settings_.stopping && settings_.stopping()) throw Ended{};
                continue;
            }
            char bytes[16 * 1024];
            const ssize_t got = ::recv(fd_, bytes, sizeof bytes, 0);
            if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (got <= 0) throw Ended{};
            in_.append(bytes, static_cast<std::size_t>(got));
            return;
        }
    }

    // The next line up to its CRLF (which is taken too but not returned); Refused with
    // `tooLong` when no line ends within `limit` bytes.
    std::string line(std::size_t limit, int tooLong) {
        std::size_t searched = 0;
        while (true) {
            const std::size_t end = in_.find("\r\n", searched);
            if (end != std::string::npos) {
                if (end > limit) throw Refused{tooLong};
                std::string text = in_.substr(0, end);
                in_.erase(0, end + 2);
                return text;
            }
            if (in_.size() > limit + 1) throw Refused{tooLong};
            searched = in_.empty() ? 0 : in_.size() - 1;
            receive(false);
        }
    }

    // The request line and the fields, up to the blank line.
    void readHead(HTTPRequest& request, bool& keepOpen) {
        // Blank lines before a request are passed over, as HTTP asks of a server.
        while (true) {
            if (in_.empty()) receive(true);
            if (in_.starts_with("\r\n")) {
                in_.erase(0, 2);
                continue;
            }
            if (in_ == "\r") {
                receive(false);
                continue;
            }
            break;
        }
        parseRequestLine(line(kMostRequestLineBytes, 414), request);

        std::size_t headBytes = 0;
        while (true) {
            std::string field = line(kMostFieldBytes, 431);
            if (field.empty()) break;
            headBytes += field.size() + 2;
            if (headBytes > kMostHeadBytes || request.headers.size() == kMostFields) throw Refused{431};
            // No line folding, no stray CR or LF, no space before the colon.
            if (field.front() == ' ' || field.front() == '\t' || field.find_first_of("\r\n") != std::string::npos) throw Refused{400};
            const std::size_t colon = field.find(':');
            if (colon == std::string::npos) throw Refused{400};
            const std::string_view name = std::string_view(field).substr(0, colon);
            const std::string_view value = trimmed(std::string_view(field).substr(colon + 1));
            if (!isToken(name) || !isFieldValue(value)) throw Refused{400};
            request.headers.push_back({std::string(name), std::string(value)});
        }

        if (listHas(request.headers, "Connection", "close")) keepOpen = false;
        if (!http11_ && !listHas(request.headers, "Connection", "keep-alive")) keepOpen = false;
    }

    void parseRequestLine(const std::string& text, HTTPRequest& request) {
        const std::size_t first = text.find(' ');
        const std::size_t second = first == std::string::npos ? first : text.find(' ', first + 1);
        if (second == std::string::npos || text.find(' ', second + 1) != std::string::npos) throw Refused{400};
        const std::string_view method = std::string_view(text).substr(0, first);
        const std::string_view target = std::string_view(text).substr(first + 1, second - first - 1);
        const std::string_view version = std::string_view(text).substr(second + 1);
        if (std::find(std::begin(kMethods), std::end(kMethods), method) == std::end(kMethods)) throw Refused{400};
        const bool targetOK = !target.empty() && std::none_of(target.begin(), target.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u <= 0x20 || u == 0x7F;
        });
        if (!targetOK) throw Refused{400};
        if (version != "HTTP/1.1" && version != "HTTP/1.0") throw Refused{400};
        http11_ = version == "HTTP/1.1";
        request.method = std::string(method);
        request.target = std::string(target);
    }

    // Exactly `count` bytes of body.
    std::string take(std::size_t count) {
        while (in_.size() < count) receive(false);
        std::string body = in_.substr(0, count);
        in_.erase(0, count);
        return body;
    }

    // A chunked body: each chunk's size in hexadecimal digits (extensions after ";" ignored),
    // its bytes and a CRLF; then a last chunk of size 0 and trailer fields up to a blank line.
    // A size line that is not that (a sign, "0x", no digit) is refused at once, and so is a
    // size that would take the body past the limit, before any of its bytes is waited for.
    std::string readChunks() {
        std::string body;
        while (true) {
            const std::string sizeLine = line(kMostChunkLineBytes, 400);
            std::string_view size = sizeLine;
            size = trimmed(size.substr(0, size.find(';')));
            if (size.empty() || !std::all_of(size.begin(), size.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
                throw Refused{400};
            }
            while (size.size() > 1 && size.front() == '0') size.remove_prefix(1);
            if (size.size() > 15) throw Refused{413};
            std::size_t count = 0;
            for (char c : size) count = count * 16 + static_cast<std::size_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : lowered(c) - 'a' + 10);
            if (count == 0) break;
            if (count > settings_.maxBodyBytes - body.size()) throw Refused{413};
            body += take(count);
            if (!line(0, 400).empty()) throw Refused{400};
        }
        std::size_t trailerBytes = 0;
        while (true) {
            const std::string trailer = line(kMostFieldBytes, 431);
            if (trailer.empty()) break;
            trailerBytes += trailer.size() + 2;
            if (trailerBytes > kMostHeadBytes) throw Refused{431};
        }
        return body;
    }

    // The client may still be sending the body it announced. Closing with its bytes unread would
    // reset the connection, and a reset can reach the client before it has read the refusal; so
    // the sending side is closed first and what still comes is read and dropped, for a moment.
    void lingerAfterRefusal() {
        ::shutdown(fd_, SHUT_WR);
        const Clock::time_point deadline = Clock::now() + kLinger;
        std::size_t dropped = 0;
        while (dropped < kMostLingerBytes) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            pollfd ready{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return;
            char bytes[16 * 1024];
            const ssize_t got = ::recv(fd_, bytes, sizeof bytes, 0);
            if (got <= 0) return;
            dropped += static_cast<std::size_t>(got);
        }
    }

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    // Writes the answer: its head always, its body unless it answers HEAD. The fields this layer
    // owns are written here only; a handler's field with a line break in it is dropped.
    bool writeAnswer(const HTTPResponse& response, bool head, bool keepOpen) {
        std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + httpReasonPhrase(response.status) + "\r\n";
        out += "Server: Welmora\r\n";
        for (const HTTPHeader& field : response.headers) {
            static constexpr std::string_view owned[] = {"Server", "Content-Length", "Content-Type", "Connection", "Keep-Alive",
                                                         "Transfer-Encoding"};
            const bool isOwned = std::any_of(std::begin(owned), std::end(owned), [&](std::string_view name) { return equalIgnoringCase(field.name, name); });
            if (isOwned || !isToken(field.name) || !isFieldValue(field.value)) continue;
            out += field.name + ": " + field.value + "\r\n";
        }
        if (!response.body.empty()) {
            const std::string type = response.contentType.value_or("text/plain");
            if (isFieldValue(type)) out += "Content-Type: " + type + "\r\n";
        }
        out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
        if (keepOpen) {
            out += "Keep-Alive: timeout=" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(settings_.idleTimeout).count()) + "\r\n";
        } else {
            out += "Connection: close\r\n";
        }
        out += "\r\n";
        if (!head) out += response.body;
        return send(out);
    }

    int fd_;
    const HTTPHandler& handler_;
    const HTTPConnectionSettings& settings_;
    std::string in_;  // received and not yet taken: the rest of this request, or the next ones
    bool http11_ = true;
};

}  // namespace

void serveHTTPConnection(int fd, const HTTPHandler& handler, const HTTPConnectionSettings& settings) {
    Connection connection(fd, handler, settings);
    while (connection.serveOne()) {
    }
}

const char* httpReasonPhrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 411: return "Length Required";
        case 413: return "Content Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 422: return "Unprocessable Content";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        case 505: return "HTTP Version Not Supported";
        default: return "Unknown";
    }
}

}  // namespace welmora
