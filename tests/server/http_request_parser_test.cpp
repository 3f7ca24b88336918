// HTTPRequestParser on raw bytes: which requests a stream frames and where it is refused, the
// same whether the bytes come whole, one at a time or in pieces.
#include "server/http_request_parser.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

using welmora::HTTPRequest;
using welmora::HTTPRequestParser;

namespace parser_cases {

// The body limit for every case. Content-Length 64 and chunk size 40 (hex, 64) sit exactly at it,
// while 65 and 41 (hex, 65) go one byte past.
constexpr std::size_t kLimit = 64;

struct Framed {
    std::vector<std::string> requests;  // "METHOD TARGET BODY" of each framed request
    // Status of the refusal that ended the stream, absent when the bytes ran out first.
    std::optional<int> refusal;
    bool operator==(const Framed&) const = default;
};

// Lets gtest print a Framed on a failed comparison: each request in brackets, then the refusal, or
// 0 when there was none.
std::ostream& operator<<(std::ostream& out, const Framed& framed) {
    for (const auto& request : framed.requests) out << "[" << request << "] ";
    return out << "refusal " << framed.refusal.value_or(0);
}

// Feeds `bytes` in pieces of `piece` bytes (0: whole), as a connection does: what is not used
// stays for the next call, a body is admitted up to kLimit as soon as it is announced.
Framed frame(std::string_view bytes, std::size_t piece) {
    HTTPRequestParser parser(kLimit);
    Framed framed;
    // Bytes received but not yet consumed by the parser.
    std::string pending;
    std::size_t at = 0;
    while (at < bytes.size()) {
        // Piece 0 takes all bytes at once; otherwise the last piece may be shorter, e.g. 10 bytes
        // in pieces of 3 arrive as 3, 3, 3, 1.
        const std::size_t take = piece == 0 ? bytes.size() : std::min(piece, bytes.size() - at);
        pending.append(bytes.substr(at, take));
        at += take;
        // Parses repeatedly over the same pending bytes, because one arrival may finish a request
        // and hold the next.
        while (true) {
            std::size_t used = 0;
            const auto progress = parser.parse(pending, used);
            // Consumed bytes are dropped so the next parse starts where this one stopped.
            pending.erase(0, used);
            if (progress == HTTPRequestParser::Progress::bodyAnnounced) {
                // Admitting at the full limit lets the parser read the body. continue parses what
                // is pending without waiting for more bytes.
                parser.admitBody(kLimit);
                continue;
            }
            if (progress == HTTPRequestParser::Progress::refused) {
                framed.refusal = parser.refusal();
                // A refusal ends framing: later bytes, even complete requests, are never parsed.
                return framed;
            }
            if (progress == HTTPRequestParser::Progress::needMore) break;
            const HTTPRequest request = parser.takeRequest();
            // Method, target and body joined by spaces, so a GET without a body reads "GET / ".
            framed.requests.push_back(request.method + " " + request.target + " " + request.body);
        }
    }
    return framed;
}

struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> requests;
    std::optional<int> refusal;
};

const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string post = "POST /p HTTP/1.1\r\nHost: x\r\n";
// Each chunked case appends its chunk lines after this head.
const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";

// Each case gives the requests the whole stream should frame and the status it ends with, if any.
const Case cases[] = {
    // What frames.
    {"a plain GET", get, {"GET / "}, {}},
    {"two requests back to back", get + get, {"GET / ", "GET / "}, {}},
    {"a length body", post + "Content-Length: 3\r\n\r\nabc" + get, {"POST /p abc", "GET / "}, {}},
    {"chunks with extensions and trailers", chunked + "3;a=1;b=\"q\\\"x\"\r\nabc\r\n2 ; c\r\nde\r\n0\r\nT: v\r\n\r\n", {"POST /p abcde"}, {}},
    {"blank lines before a request", "\r\n\r\n" + get, {"GET / "}, {}},
    {"absolute form", "GET http://127.0.0.1:9/a/b?q=1 HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n", {"GET /a/b?q=1 "}, {}},
    {"absolute form without a path", "GET HTTPS://h?x HTTP/1.1\r\nHost: h\r\n\r\n", {"GET /?x "}, {}},
    {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", {"GET / "}, {}},
    {"an IPv6 host", "GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", {"GET / "}, {}},
    {"an empty host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", {"GET / "}, {}},
    {"a head not finished", "GET / HTTP/1.1\r\nHost: x\r\n", {}, {}},
    {"a body not finished", post + "Content-Length: 3\r\n\r\nab", {}, {}},
    // Lines that end in a bare LF, anywhere.
    {"bare LF after the request line", "GET / HTTP/1.1\nHost: x\r\n\r\n", {}, 400},
    {"bare LF after a field", "GET / HTTP/1.1\r\nHost: x\n\r\n", {}, 400},
    {"bare LF ending the head", "GET / HTTP/1.1\r\nHost: x\r\n\n", {}, 400},
    {"bare LF before a request", "\n" + get, {}, 400},
    {"bare LF in a chunk extension", chunked + "2;\nxx\r\n28\r\n", {}, 400},
    {"bare LF after a chunk size", chunked + "2\nxx\r\n0\r\n\r\n", {}, 400},
    {"bare LF after chunk data", chunked + "2\r\nxx\n0\r\n\r\n", {}, 400},
    {"bare LF in the trailers", chunked + "0\r\nT: v\n\r\n", {}, 400},
    // Chunk sizes and extensions off their grammar.
    {"a space before the chunk size", chunked + " 2\r\nxx\r\n0\r\n\r\n", {}, 400},
    {"a space after the chunk size", chunked + "2 \r\nxx\r\n0\r\n\r\n", {}, 400},
    {"an extension without a name", chunked + "2;\r\nxx\r\n0\r\n\r\n", {}, 400},
    {"an extension value that is no token", chunked + "2;a=b c\r\nxx\r\n0\r\n\r\n", {}, 400},
    {"an unterminated quoted value", chunked + "2;a=\"b\r\nxx\r\n0\r\n\r\n", {}, 400},
    {"a CR inside the chunk line", chunked + "2\rx\r\nxx\r\n0\r\n\r\n", {}, 400},
    {"a chunk over the limit", chunked + "41\r\n", {}, 413},
    {"chunks that add up over the limit", chunked + "40\r\n" + std::string(64, 'x') + "\r\n1\r\n", {}, 413},
    // Trailers must be fields.
    {"a trailer without a colon", chunked + "0\r\nnocolon\r\n\r\n", {}, 400},
    {"a trailer with a space before its colon", chunked + "0\r\nT : v\r\n\r\n", {}, 400},
    // Transfer codings and lengths.
    {"Transfer-Encoding on HTTP/1.0", "POST /p HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", {}, 400},
    {"a length over the limit", post + "Content-Length: 65\r\n\r\n", {}, 413},
    {"length and chunked together", post + "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", {}, 400},
    {"a coding other than chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n", {}, 501},
    // Host.
    {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", {}, 400},
    {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", {}, 400},
    {"a Host with a path", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", {}, 400},
    {"a Host with user information", "GET / HTTP/1.1\r\nHost: u@a\r\n\r\n", {}, 400},
    {"a Host with a port that is no number", "GET / HTTP/1.1\r\nHost: a:b\r\n\r\n", {}, 400},
    {"a Host with a space", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", {}, 400},
    {"a bad Host on HTTP/1.0", "GET / HTTP/1.0\r\nHost: a b\r\n\r\n", {}, 400},
    // Request targets.
    {"an absolute form of another scheme", "GET ftp://h/ HTTP/1.1\r\nHost: h\r\n\r\n", {}, 400},
    {"an absolute form without a host", "GET http:///a HTTP/1.1\r\nHost: h\r\n\r\n", {}, 400},
    {"a target that is no path", "GET a/b HTTP/1.1\r\nHost: h\r\n\r\n", {}, 400},
    // A refusal ends the stream: what follows is not framed.
    {"a request after a refused one", "GET / HTTP/1.1\r\n\r\n" + get, {}, 400},
    {"a request before a refused one", get + "GET / HTTP/1.1\n\n", {"GET / "}, 400},
};

}  // namespace parser_cases

using parser_cases::kLimit;

TEST(HTTPRequestParser, FramesTheSameRequestsHoweverTheBytesArrive) {
    using parser_cases::frame;
    using parser_cases::Framed;
    for (const parser_cases::Case& c : parser_cases::cases) {
        SCOPED_TRACE(c.name);
        const Framed expected{c.requests, c.refusal};
        // Piece sizes 1, 3 and 7 cut the stream at different places, size 1 even between CR and
        // LF. Every size must give the same result as the whole stream.
        EXPECT_EQ(frame(c.bytes, 0), expected);
        EXPECT_EQ(frame(c.bytes, 1), expected);
        EXPECT_EQ(frame(c.bytes, 3), expected);
        EXPECT_EQ(frame(c.bytes, 7), expected);
    }
}

TEST(HTTPRequestParser, AnnouncesABodyBeforeReadingItAndTakesItOnlyOnceAdmitted) {
    HTTPRequestParser parser(kLimit);
    // The head announces 10 bytes with Expect: 100-continue, and the body follows in the same
    // buffer.
    const std::string bytes = parser_cases::post + "Expect: 100-continue\r\nContent-Length: 10\r\n\r\n0123456789";
    std::size_t used = 0;
    ASSERT_EQ(parser.parse(bytes, used), HTTPRequestParser::Progress::bodyAnnounced);
    // parse stops at the end of the head, so used points at the body's first byte.
    EXPECT_EQ(bytes.substr(used), "0123456789");  // no byte of the body taken yet
    EXPECT_EQ(parser.head().target, "/p");
    EXPECT_EQ(parser.announcedLength(), 10u);
    EXPECT_FALSE(parser.takeContinueWanted());  // not before the body is wanted

    // A route's own limit below the announced length refuses it at once.
    HTTPRequestParser limited(kLimit);
    std::size_t limitedUsed = 0;
    ASSERT_EQ(limited.parse(bytes, limitedUsed), HTTPRequestParser::Progress::bodyAnnounced);
    // A limit of 9 is below the announced 10, so the next parse refuses with 413 without reading
    // the body.
    limited.admitBody(9);
    // The offset is taken from limitedUsed before parse writes the new count into it.
    EXPECT_EQ(limited.parse(std::string_view(bytes).substr(limitedUsed), limitedUsed), HTTPRequestParser::Progress::refused);
    EXPECT_EQ(limited.refusal(), 413);

    parser.admitBody(kLimit);
    // Only after admitBody does the Expect field make a 100 Continue wanted.
    EXPECT_TRUE(parser.takeContinueWanted());
    std::size_t more = 0;
    // The body is taken as it arrives: its bytes are not left in the caller's input.
    ASSERT_EQ(parser.parse(std::string_view(bytes).substr(used, 4), more), HTTPRequestParser::Progress::needMore);
    EXPECT_EQ(more, 4u);
    // The last six bytes complete the body of ten.
    ASSERT_EQ(parser.parse(std::string_view(bytes).substr(used + 4), more), HTTPRequestParser::Progress::complete);
    EXPECT_EQ(parser.takeRequest().body, "0123456789");
}
