#pragma once
// HTTP spoken byte by byte over a socket to a server on 127.0.0.1, so tests pin what goes over
// the wire (framing, header fields, what is refused and when) whatever library serves it.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace welmora::testing {

// A connected TCP socket to `address`:`port`, or -1.
int connectTo(const char* address, int port);

// The length of the first complete response at the start of `raw` (its head and its
// Content-Length of body), or nothing while it is incomplete.
std::optional<std::size_t> responseLength(const std::string& raw);

// Sends `bytes` on a new connection and reads until the first response is complete (or the
// server closes the connection). The client never half-closes: the request itself says where
// it ends.
std::string roundTrip(int port, std::string_view bytes);

// Sends `bytes` on a new connection and reads everything until the server closes it (at most a
// minute).
std::string exchange(int port, std::string_view bytes);

// Sends `head` on a new connection, then, while no answer has come, one more byte of `body`
// every quarter second for at most `patience`. The answer, or "" when none came: a server that
// waits for a body it cannot use keeps reading the bytes and never answers.
std::string answerWhileSending(int port, std::string_view head, std::chrono::seconds patience = std::chrono::seconds(20));

struct Answer {
    int status = 0;
    std::multimap<std::string, std::string> headers;  // names lowercased
    std::string body;

    std::optional<std::string> header(const std::string& name) const;
};

// The first response in raw bytes read from a connection; status 0 when there is none.
Answer firstAnswer(const std::string& raw);

}  // namespace welmora::testing
