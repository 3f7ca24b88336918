#pragma once
// Routing of the local API on the raw request target. Routes are a method and a path pattern
// of literal segments, ":name" parameters and a final "**" that takes the rest of the path;
// they are tried in the order they were added, matched exactly and case-sensitively. Groups
// share a path prefix and run their middleware ahead of each of their routes. The router
// knows nothing of vaults: the API's route table is built on it elsewhere.
#include "kit/support/error.hpp"
#include "server/http_message.hpp"
#include "server/request_context.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace welmora {

// A failure that becomes the answer: its status, and with a message the body
// {"error":{"message":MESSAGE}} as "application/json; charset=utf-8"; without one, an empty
// body.
class HTTPError : public Error {
public:
    explicit HTTPError(int status, std::optional<std::string> message = std::nullopt);

    int status() const { return status_; }
    const std::optional<std::string>& message() const { return message_; }
    HTTPResponse response() const;

private:
    int status_;
    std::optional<std::string> message_;
};

// The query of a request target, parts in the order given. A value is percent-decoded, or kept
// as it came when it holds an invalid escape; "+" is not read as a space, since clients of the
// API encode a space as %20. Names are kept exactly as written.
class QueryParameters {
public:
    QueryParameters() = default;
    // Splits at "&", each part at its first "=" (a part without one is a name with an empty
    // value); empty parts are skipped.
    static QueryParameters parse(std::string_view query);

    // The value of the first part with exactly this name.
    std::optional<std::string> value(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

private:
    std::vector<std::pair<std::string, std::string>> items_;
};

// An optional "+" or "-" and one or more ASCII decimal digits within the signed 64-bit range;
// every other text (empty, spaces, other characters, out of range) reads as 0.
std::int64_t wholeNumber(std::string_view text);

// What a route's handler is given.
struct RouteRequest {
    const HTTPRequest& http;
    WelmoraRequestContext& context;  // as the group middleware left it
    QueryParameters query;
    std::vector<std::string> catchAll;                            // components "**" took, raw
    std::vector<std::pair<std::string, std::string>> parameters;  // ":name" -> decoded component

    // The components "**" took, each percent-decoded (one with an invalid escape is used as
    // it came), joined with "/"; an encoded slash thus adds a level. Empty without components.
    const std::string& catchAllPath() const;
    std::optional<std::string> parameter(std::string_view name) const;

    // catchAllPath() once put together.
    mutable std::optional<std::string> decodedCatchAll;
};

using RouteHandler = std::function<HTTPResponse(const RouteRequest&)>;

// What a route asks of the caller's key: a scope and, for a route whose "**" names a note or a
// folder, that this path lies within the key's folders.
struct RouteAccess {
    APIScope scope;
    bool pathFromCatchAll = false;
    // The longest body the route takes; 0: it takes none. A longer body, or any body on a route
    // that takes none, is refused 413 on the head, before any of it is read.
    std::size_t maxBodyBytes = 0;
};
// Checks a request against what its route asks, after the group middleware and before the
// route's handler; throws HTTPError to refuse.
using AccessCheck = std::function<void(const RouteRequest&, const RouteAccess&)>;
// Runs ahead of a group's routes: returns an answer to give instead of the route's, or nothing
// to go on. May change the context and may throw HTTPError.
using Middleware = std::function<std::optional<HTTPResponse>(const HTTPRequest&, WelmoraRequestContext&)>;

// Copies of a router share one table; build it whole, then hand it to the server.
class Router {
    struct Table;

public:
    // Routes added through a group have the group's path prefix and run its middleware (and
    // that of the groups it sits in, outermost first).
    class Group {
    public:
        Group group(std::string_view path) const;
        // Runs ahead of every route of this group and of the groups inside it.
        void use(Middleware middleware) const;
        // `maxBodyBytes`: the longest body the route takes (0: none), as for RouteAccess.
        void add(std::string method, std::string_view path, RouteHandler handler, std::size_t maxBodyBytes = 0) const;
        // Every route of this group and of the groups inside it names its access, and `check`
        // runs ahead of each of them; adding one to such a group without its access throws
        // std::invalid_argument, so no route of it can be left open by mistake.
        void guard(AccessCheck check) const;
        void add(std::string method, std::string_view path, RouteAccess access, RouteHandler handler) const;

    private:
        friend class Router;
        Group(std::shared_ptr<Table> table, std::size_t node) : table_(std::move(table)), node_(node) {}
        std::shared_ptr<Table> table_;
        std::size_t node_;
    };

    Router();

    // `path` is split at "/" (empty segments dropped): a literal, ":name", or "**" as the
    // last segment, which takes one or more components. `maxBodyBytes`: the longest body the
    // route takes (0: none), as for RouteAccess.
    void add(std::string method, std::string_view path, RouteHandler handler, std::size_t maxBodyBytes = 0);
    Group group(std::string_view path);

    // The answer to one request. The target's path (up to the first "?") is split at "/", empty
    // components dropped, and matched raw. No route for the path: 404 "Not Found"; routes for
    // the path but none for the method: 405 "Method Not Allowed" with the methods in Allow.
    // HTTPError thrown by a middleware or handler becomes its answer; other exceptions pass.
    // An answer a handler deferred (HTTPResponse::deferred) is made here, so the answer is whole:
    // for callers that hold it rather than send it (tests, fuzz targets).
    HTTPResponse handle(const HTTPRequest& request) const;
    // As handle(), except that an answer a handler deferred is left deferred, for the server to
    // make in its turn off its serving threads; an HTTPError its work throws becomes its answer.
    HTTPResponse dispatch(const HTTPRequest& request) const;
    // What handle() would refuse the request with before its handler runs, judged on the head
    // of a request that announces a body (no route, no method, a middleware's or the access
    // check's refusal, then 413 when the route takes no body), so that a body is not read for
    // nothing; nothing when the route would run, with `bodyLimit` lowered to the route's own
    // limit. Fits HTTPAdmission.
    std::optional<HTTPResponse> admit(const HTTPRequest& head, std::size_t& bodyLimit) const;

    struct RouteEntry {
        std::string method;
        std::string pattern;  // the whole pattern, group prefixes included, e.g. "api/v1/notes/**"
    };
    // Every route, in the order added.
    std::vector<RouteEntry> routes() const;

private:
    std::optional<HTTPResponse> route(const HTTPRequest& request, std::size_t* bodyLimit) const;

    std::shared_ptr<Table> table_;
};

}  // namespace welmora
