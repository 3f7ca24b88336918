/*
 * Looks up request headers, builds answers that wait their turn, and assembles a response's whole
 * body. A file body is read with pread from its offset without moving the descriptor's position;
 * otherwise `body`, the shared body and `bodyAfterShared` are joined in that order.
 */
#include "server/http_message.hpp"

#include "server/http_request_parser.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace welmora {

std::optional<std::string> HTTPRequest::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (http_grammar::equalIgnoringCase(h.name, name)) return h.value;
    }
    return std::nullopt;
}

HTTPResponse HTTPResponse::inTurn(std::function<HTTPResponse()> work) {
    HTTPResponse response;
    response.deferred = std::move(work);
    return response;
}

std::string HTTPResponse::wholeBody() const {
    if (fileBody) {
        // As the connection sends it: what the file holds of the range, ending where it ends.
        std::string whole;
        if (!fileBody->file) return whole;
        whole.resize(static_cast<std::size_t>(fileBody->length));
        std::size_t have = 0;
        while (have < whole.size()) {
            const ssize_t got = ::pread(fileBody->file->get(), whole.data() + have, whole.size() - have,
                                        static_cast<off_t>(fileBody->offset + have));
            // A signal interrupting pread retries it. Any other error, or a zero read at end of
            // file, stops the loop.
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            have += static_cast<std::size_t>(got);
        }
        // Trims to what was read: a 100-byte range with 60 bytes left gives 60.
        whole.resize(have);
        return whole;
    }
    if (!sharedBody) return body + bodyAfterShared;
    return body + *sharedBody + bodyAfterShared;
}

}  // namespace welmora
