#pragma once
// The framing of HTTP/1.1 requests, read piece by piece as bytes arrive: the request line, the
// header fields and the body (a Content-Length or chunked), by the rules of HTTP/1.1 and the
// local server's limits. Whatever cannot be framed is refused with the status that says why (a
// malformed head, two different Content-Length values, a negative or oversized length or chunk
// size, a transfer coding other than chunked, a method we do not serve) as soon as the bytes
// that show it have arrived, before any byte of a body is waited for. The parser does no I/O:
// the connection feeds it what it has received and acts on what it reports.
#include "server/http_message.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace welmora {

// Pieces of the HTTP/1.1 grammar that requests are read with and answers are checked against.
namespace http_grammar {
// Equal letter for letter, ASCII letters in either case (field names, codings, tokens).
bool equalIgnoringCase(std::string_view a, std::string_view b);
// A token (RFC 9110): one or more of the letters, digits and marks a field name or method uses.
bool isToken(std::string_view text);
// A field value holds no control character other than a tab.
bool isFieldValue(std::string_view value);
}  // namespace http_grammar

// Limits of a request head: the request line, one field line, the whole head (the request line,
// the fields and a chunked body's trailers) and the number of fields; and of a chunk-size line,
// extensions included. Real clients fit in what nginx allows by default: a line in one 8 KiB
// buffer, a head in four.
struct HTTPHeadLimits {
    static constexpr std::size_t requestLineBytes = 8 * 1024;
    static constexpr std::size_t fieldBytes = 8 * 1024;
    static constexpr std::size_t headBytes = 32 * 1024;
    static constexpr std::size_t fields = 256;
    static constexpr std::size_t chunkLineBytes = 4 * 1024;
};

class HTTPRequestParser {
public:
    enum class Progress {
        needMore,       // everything given was used or kept; more bytes are needed
        bodyAnnounced,  // a head that announces a body is complete: look at head(), then call
                        // admitBody() to read the body, or refuse the request and close
        complete,       // a whole request is ready: take it with takeRequest()
        refused,        // the request cannot be served as sent: answer refusal() and close
    };

    // `maxBodyBytes`: the longest body taken; a longer one is refused 413 before it is read.
    explicit HTTPRequestParser(std::size_t maxBodyBytes) : maxBodyBytes_(maxBodyBytes), bodyLimit_(maxBodyBytes) {}

    // Reads on from the start of `input`, the bytes received and not yet used; `used` is set
    // to how many of them were taken. Call again with the rest and whatever came after it.
    // Once a request is complete the bytes after it are left for the next one.
    Progress parse(std::string_view input, std::size_t& used);

    // The request read so far: after bodyAnnounced, its method, target and fields.
    const HTTPRequest& head() const { return request_; }
    // The length a head announced (nothing for a chunked body), after bodyAnnounced.
    std::optional<std::size_t> announcedLength() const { return announcedLength_; }
    // After bodyAnnounced: the body is wanted, up to `maxBodyBytes` (never more than the
    // parser's own limit). A longer announced length is refused 413 at once (parse() then says
    // so); a chunked body that grows past it is refused as soon as a chunk size shows it.
    void admitBody(std::size_t maxBodyBytes);
    // Bytes the request read so far holds beside the caller's input: its head (the request
    // line and every field, for as long as the request lives) and the storage of its body,
    // which grows with the bytes received, never with the length announced.
    std::size_t heldBytes() const { return headBytes_ + request_.headers.capacity() * sizeof(HTTPHeader) + request_.body.capacity(); }

    // The finished request; the parser then waits for the start of the next one.
    HTTPRequest takeRequest();
    // Whether the connection may stay open after answering the request finished last (HTTP/1.1
    // without "Connection: close", or HTTP/1.0 with "Connection: keep-alive").
    bool keepOpen() const { return keepOpen_; }
    // The status a refused request is answered with.
    int refusal() const { return refusal_; }
    // True once, when a head that announces a body asked "Expect: 100-continue" and the body
    // was admitted: the client waits for an interim "100 Continue" before it sends the body.
    bool takeContinueWanted();
    // Whether no byte of a request has come yet (blank lines between requests aside): the
    // connection is idle between requests.
    bool waitingForRequest() const { return state_ == State::start; }

private:
    enum class State { start, requestLine, fields, bodyAnnounced, lengthBody, chunkSize, chunkData, chunkEnd, trailers, complete, refused };

    struct Refused {
        int status;
    };

    // The next line of `input` from `at` up to its CRLF, which is taken too but not returned;
    // nothing while it has not ended. Refused with `tooLong` when no line ends within `limit`.
    std::optional<std::string_view> line(std::string_view input, std::size_t& at, std::size_t limit, int tooLong);
    void requestLine(std::string_view text);
    static std::string originForm(std::string_view target);
    void field(std::string_view text);
    static std::pair<std::string_view, std::string_view> fieldParts(std::string_view text);
    void headDone();
    void chunkSize(std::string_view text);
    // Appends body bytes, growing the body's storage to at most twice what has been received.
    void takeBody(std::string_view bytes);
    void reset();

    std::size_t maxBodyBytes_;
    State state_ = State::start;
    std::size_t scanned_ = 0;  // how far the unfinished line has been searched for its end
    HTTPRequest request_;
    bool http11_ = true;
    bool keepOpen_ = true;
    bool continueAsked_ = false;
    bool continueWanted_ = false;
    int refusal_ = 0;
    std::size_t headBytes_ = 0;  // of the request line, the fields and the trailers
    std::size_t bodyLeft_ = 0;  // of the announced length, or of the current chunk
    std::size_t bodyLimit_;     // the longest body of this request
    std::optional<std::size_t> announcedLength_;
};

}  // namespace welmora
