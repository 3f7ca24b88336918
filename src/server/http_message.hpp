#pragma once
// The messages of the local HTTP transport: a request as it was framed, with its raw target and
// header fields, and the answer a handler gives, with its body held whole, shared with a cache
// of answers or read from a file as it is sent; and the handler and admission that take them.
// The parser, the connections and the event loop work with these alone; the server
// (http_server.hpp) puts them together.
#include "kit/support/error.hpp"
#include "kit/support/file_descriptor.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace welmora {

struct HTTPHeader {
    std::string name;
    std::string value;
};

struct HTTPRequest {
    std::string method;
    std::string target;  // the request target as the client sent it, not decoded
    std::vector<HTTPHeader> headers;
    std::string body;

    // The first header of that name, compared without regard to ASCII letter case.
    std::optional<std::string> header(std::string_view name) const;
};

// A body that is part of an open file, read a piece at a time as the client takes it rather
// than held whole: `length` bytes from `offset`. A file that turns out shorter ends the
// connection (its Content-Length cannot be kept).
struct HTTPFileBody {
    std::shared_ptr<const FileDescriptor> file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct HTTPResponse {
    int status = 200;
    std::optional<std::string> contentType;  // not sent with an empty body
    std::string body;
    std::vector<HTTPHeader> headers;  // further header fields
    // A body shared with a cache of finished answers, sent after `body` and before
    // `bodyAfterShared` when set, so that an answer kept whole (or an answer built around one) is
    // not copied for each request, nor held once per slow reader.
    std::shared_ptr<const std::string> sharedBody = nullptr;
    std::string bodyAfterShared = {};
    // A body read from a file as it is sent, instead of `body`, `sharedBody` and
    // `bodyAfterShared` when set (an answer has at most one of a shared body and a file body):
    // its size is known from the start, so HEAD is answered without reading it.
    std::optional<HTTPFileBody> fileBody = std::nullopt;
    // Set by a handler whose answer has to wait its turn behind others of its kind (a change of
    // the vault, which waits for the vault's write lock): the server runs it off its serving
    // threads, one at a time in the order the requests came, and sends what it returns instead
    // of this answer, so that requests waiting their turn hold no thread the others need. What it
    // throws is answered as an exception escaping a handler is. Nothing else of this answer is used.
    std::function<HTTPResponse()> deferred = nullptr;

    // An answer made by `work` in its turn (see `deferred`).
    static HTTPResponse inTurn(std::function<HTTPResponse()> work);

    // The body as it is sent, put together in one string (for callers that hold the answer
    // rather than send it: tests, fuzz targets); a file body is read for it.
    std::string wholeBody() const;
};

using HTTPHandler = std::function<HTTPResponse(const HTTPRequest&)>;
// Looks at a request's head (its body not read yet) and either refuses it with an answer or
// lets its body be read, up to `bodyLimit` bytes, which it may lower.
using HTTPAdmission = std::function<std::optional<HTTPResponse>(const HTTPRequest& head, std::size_t& bodyLimit)>;

// The transport could not be set up: its listener (address in use, address not available on
// this machine) or the event loop under it.
class HTTPServerError : public Error {
public:
    using Error::Error;
};

}  // namespace welmora
