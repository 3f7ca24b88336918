#pragma once
// One client connection of the local server, spoken HTTP/1.1 by our own rules: each request's
// head and body are read with the message framing of HTTP/1.1, and whatever cannot be framed
// (a malformed head, two different Content-Length values, a negative or oversized length or
// chunk size, a transfer coding other than chunked, a method we do not serve) is refused at
// once, before any byte of the body is waited for, and the connection is closed after the
// refusal. Every request that frames is handed to the handler; its answer is written with
// Server, Content-Length and, on a connection that stays open, a Keep-Alive time-out. Range
// headers are left to the handler: nothing here cuts an answer's body.
#include "server/http_server.hpp"

#include <chrono>
#include <cstddef>
#include <functional>

namespace welmora {

struct HTTPConnectionSettings {
    // The longest request body read; a longer one is answered 413 without being read.
    std::size_t maxBodyBytes = 0;
    // Whether HEAD reaches the handler (its answer is then sent without the body); otherwise
    // HEAD is answered 404 with an empty body and the handler never sees it.
    bool answerHead = false;
    // How long an open connection may wait for its next request.
    std::chrono::milliseconds idleTimeout{5000};
    // How long a request under way may go without a byte arriving.
    std::chrono::milliseconds readTimeout{5000};
    // Asked while the connection idles between requests: true ends it.
    std::function<bool()> stopping;
};

// Serves requests on the connected socket `fd` until the client closes it, it idles past the
// time-out, a request cannot be framed, or `settings.stopping` says so. The socket stays open;
// the caller closes it.
void serveHTTPConnection(int fd, const HTTPHandler& handler, const HTTPConnectionSettings& settings);

// The reason phrase of a status code ("Not Found"); "Unknown" for codes it does not list.
const char* httpReasonPhrase(int status);

}  // namespace welmora
