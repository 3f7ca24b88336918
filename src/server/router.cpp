/*
 * Routes requests by path and method over one shared table of nested groups and routes. Patterns
 * are split into literal, ":name" parameter and trailing "**" segments; a group keeps its full
 * prefix, its middlewares, the access check it inherits and the chain of groups it sits in.
 * route() splits the target, picks the first route in order added whose pattern and method both
 * match, and answers 404 or 405 when none does. It then runs the chain's middlewares outermost
 * first, builds the RouteRequest and runs the access check. Last, it either admits the head with a
 * lowered body limit or calls the handler, whose deferred work is wrapped so an HTTPError still
 * becomes a response.
 */
#include "server/router.hpp"

#include "kit/support/text.hpp"
#include "kit/support/url.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace welmora {

namespace {

// Empty pieces are dropped, so "api//v1/" splits the same as "api/v1".
std::vector<std::string_view> components(std::string_view path) { return text::splitNonEmpty(path, '/'); }

// The same for a request's path, into storage taken once: a request's path has a few components.
std::vector<std::string_view> requestComponents(std::string_view path) {
    // Reserves one slot per '/' plus one: "/api/v1/notes/a" has 4 slashes, reserves 5 and yields
    // api, v1, notes, a.
    std::vector<std::string_view> parts;
    parts.reserve(static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1);
    std::size_t start = 0;
    // The loop runs while start <= size so a last piece without a trailing '/' is taken; empty
    // pieces from leading, doubled or trailing slashes are skipped.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// A route's decoded text keeps a decoded NUL: the path confinement of the handlers refuses a
// name that holds one.
std::string decodedOrRaw(std::string_view text) {
    // Text that does not percent-decode is used as written rather than refused.
    auto decoded = url::percentDecode(text, url::DecodedNUL::kept);
    return decoded ? std::move(*decoded) : std::string(text);
}

struct Segment {
    enum class Kind { literal, parameter, rest };
    Kind kind;
    std::string text;  // the literal, or the parameter's name
};

// A one-character ":" is a literal, not a parameter; "notes/:id" becomes literal "notes" then
// parameter "id".
std::vector<Segment> segmentsOf(std::string_view pattern) {
    std::vector<Segment> segments;
    for (auto part : components(pattern)) {
        if (!segments.empty() && segments.back().kind == Segment::Kind::rest) {
            throw std::invalid_argument("\"**\" must end a route pattern");
        }
        if (part == "**") {
            segments.push_back({Segment::Kind::rest, {}});
        } else if (part.size() > 1 && part.front() == ':') {
            segments.push_back({Segment::Kind::parameter, std::string(part.substr(1))});
        } else {
            segments.push_back({Segment::Kind::literal, std::string(part)});
        }
    }
    return segments;
}

// rest keeps the matched components still encoded (catchAllPath decodes them); parameter values
// are already decoded.
struct Match {
    std::vector<std::string> rest;
    std::vector<std::pair<std::string, std::string>> parameters;
};

// Literals are compared with the raw, undecoded component, and a pattern without "**" needs
// exactly as many components as segments.
std::optional<Match> match(const std::vector<Segment>& segments, const std::vector<std::string_view>& parts) {
    Match found;
    std::size_t i = 0;
    for (const auto& segment : segments) {
        if (segment.kind == Segment::Kind::rest) {
            if (i == parts.size()) return std::nullopt;
            found.rest.assign(parts.begin() + static_cast<std::ptrdiff_t>(i), parts.end());
            return found;
        }
        if (i == parts.size()) return std::nullopt;
        if (segment.kind == Segment::Kind::literal) {
            if (parts[i] != segment.text) return std::nullopt;
        } else {
            found.parameters.emplace_back(segment.text, decodedOrRaw(parts[i]));
        }
        ++i;
    }
    if (i != parts.size()) return std::nullopt;
    return found;
}

}  // namespace

// what() carries the message, or "HTTP status 404" when there is none; message_ keeps only a given
// message, which decides whether response() has a body.
HTTPError::HTTPError(int status, std::optional<std::string> message)
    : Error(message ? *message : "HTTP status " + std::to_string(status)), status_(status), message_(std::move(message)) {}

HTTPResponse HTTPError::response() const {
    HTTPResponse response;
    response.status = status_;
    // Without a message the response has only the status: no body and no content type set here.
    if (message_) {
        nlohmann::json body = {{"error", {{"message", *message_}}}};
        response.contentType = "application/json; charset=utf-8";
        response.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return response;
}

// Pairs are split on '&' and empty pairs skipped; names stay as written, values are decoded.
// "q=a%20b&&limit" gives ("q", "a b") and ("limit", "").
QueryParameters QueryParameters::parse(std::string_view query) {
    QueryParameters parameters;
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        auto part = query.substr(start, end - start);
        if (!part.empty()) {
            auto equals = part.find('=');
            if (equals == std::string_view::npos) {
                parameters.items_.emplace_back(std::string(part), std::string());
            } else {
                parameters.items_.emplace_back(std::string(part.substr(0, equals)), decodedOrRaw(part.substr(equals + 1)));
            }
        }
        start = end + 1;
    }
    return parameters;
}

std::optional<std::string> QueryParameters::value(std::string_view name) const {
    // With a repeated name the first occurrence wins.
    for (const auto& [key, value] : items_) {
        if (key == name) return value;
    }
    return std::nullopt;
}

// Any text that is not an optional sign then digits, or that overflows int64, reads as 0: "+12" is
// 12, "-5" is -5, "1e3", "-" and "" are 0.
std::int64_t wholeNumber(std::string_view text) {
    // from_chars takes a "-" but not a "+"; digits must follow either sign.
    std::string_view digits = text;
    if (!text.empty() && text.front() == '+') {
        // The '+' is removed from the text from_chars reads; a '-' stays, since from_chars takes
        // it.
        text.remove_prefix(1);
        digits = text;
    } else if (!text.empty() && text.front() == '-') {
        digits = text.substr(1);
    }
    if (digits.empty()) return 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
    }
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A value past the int64 range gives result_out_of_range here, so it also reads as 0.
    if (error != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

// Each component is decoded on its own and then joined with '/', so "a%2Fb" as one component comes
// out as "a/b".
const std::string& RouteRequest::catchAllPath() const {
    // The access check and the handler both ask for it; it is put together once.
    if (decodedCatchAll) return *decodedCatchAll;
    std::string& path = decodedCatchAll.emplace();
    for (std::size_t i = 0; i < catchAll.size(); ++i) {
        if (i > 0) path += '/';
        path += decodedOrRaw(catchAll[i]);
    }
    return path;
}

// The first parameter of that name wins, as in QueryParameters::value.
std::optional<std::string> RouteRequest::parameter(std::string_view name) const {
    for (const auto& [key, value] : parameters) {
        if (key == name) return value;
    }
    return std::nullopt;
}

// Groups are nodes in one vector, addressed by index; a route stores its whole pattern, the
// group's prefix followed by its own segments.
struct Router::Table {
    struct Node {
        std::optional<std::size_t> parent;
        std::vector<Segment> prefix;
        std::vector<Middleware> middlewares;
        AccessCheck accessCheck;  // of this group, or the nearest guarded group around it
        std::vector<std::size_t> chain;  // the groups it sits in, outermost first, itself last
    };
    struct Route {
        std::string method;
        std::vector<Segment> segments;
        std::size_t node;
        RouteHandler handler;
        std::optional<RouteAccess> access;
        std::size_t maxBodyBytes = 0;  // 0: takes no body
    };

    // Node 0 has no prefix and a chain holding only itself.
    std::vector<Node> nodes{Node{std::nullopt, {}, {}, {}, {0}}};  // the router itself is node 0
    std::vector<Route> routes;

    std::size_t addGroup(std::size_t parent, std::string_view path) {
        // A group copies its parent's prefix, access check and chain:
        // router.group("api").group("v1") is node 2 with prefix api/v1 and chain {0, 1, 2}.
        Node node{parent, nodes[parent].prefix, {}, nodes[parent].accessCheck, nodes[parent].chain};
        for (auto& segment : segmentsOf(path)) node.prefix.push_back(std::move(segment));
        node.chain.push_back(nodes.size());
        nodes.push_back(std::move(node));
        return nodes.size() - 1;
    }

    void addRoute(std::size_t node, std::string method, std::string_view path, RouteHandler handler,
                  std::optional<RouteAccess> access = std::nullopt, std::size_t maxBodyBytes = 0) {
        // Once a group is guarded, every route added to it must name its access.
        if (nodes[node].accessCheck && !access) {
            throw std::invalid_argument("a route of a guarded group must name its access: " + method + " " + std::string(path));
        }
        auto segments = nodes[node].prefix;
        for (auto& segment : segmentsOf(path)) {
            if (!segments.empty() && segments.back().kind == Segment::Kind::rest) {
                throw std::invalid_argument("\"**\" must end a route pattern");
            }
            segments.push_back(std::move(segment));
        }
        // A route with access takes its body limit from it; the maxBodyBytes argument counts only
        // for routes without access.
        if (access) maxBodyBytes = access->maxBodyBytes;
        routes.push_back({std::move(method), std::move(segments), node, std::move(handler), access, maxBodyBytes});
    }
};

// Copies of a Router and its Groups share this table, so routes added through any of them are seen
// by all.
Router::Router() : table_(std::make_shared<Table>()) {}

void Router::add(std::string method, std::string_view path, RouteHandler handler, std::size_t maxBodyBytes) {
    table_->addRoute(0, std::move(method), path, std::move(handler), std::nullopt, maxBodyBytes);
}

Router::Group Router::group(std::string_view path) { return Group(table_, table_->addGroup(0, path)); }

Router::Group Router::Group::group(std::string_view path) const { return Group(table_, table_->addGroup(node_, path)); }

void Router::Group::use(Middleware middleware) const { table_->nodes[node_].middlewares.push_back(std::move(middleware)); }

void Router::Group::add(std::string method, std::string_view path, RouteHandler handler, std::size_t maxBodyBytes) const {
    table_->addRoute(node_, std::move(method), path, std::move(handler), std::nullopt, maxBodyBytes);
}

// Refuses to guard a group that already holds a route naming no access, then sets the check on the
// group and on every group made inside it.
void Router::Group::guard(AccessCheck check) const {
    auto inside = [&](std::size_t node) {
        for (std::optional<std::size_t> at = node; at; at = table_->nodes[*at].parent) {
            if (*at == node_) return true;
        }
        return false;
    };
    for (const auto& route : table_->routes) {
        if (inside(route.node) && !route.access) throw std::invalid_argument("a guarded group holds a route that names no access: " + route.method);
    }
    // Groups made inside this one earlier take the check as well.
    for (std::size_t i = node_; i < table_->nodes.size(); ++i) {
        if (inside(i)) table_->nodes[i].accessCheck = check;
    }
}

void Router::Group::add(std::string method, std::string_view path, RouteAccess access, RouteHandler handler) const {
    table_->addRoute(node_, std::move(method), path, std::move(handler), access);
}

std::vector<Router::RouteEntry> Router::routes() const {
    std::vector<RouteEntry> entries;
    for (const auto& route : table_->routes) {
        std::string pattern;
        for (const auto& segment : route.segments) {
            if (!pattern.empty()) pattern += '/';
            switch (segment.kind) {
                case Segment::Kind::literal: pattern += segment.text; break;
                case Segment::Kind::parameter: pattern += ":" + segment.text; break;
                case Segment::Kind::rest: pattern += "**"; break;
            }
        }
        entries.push_back({route.method, std::move(pattern)});
    }
    return entries;
}

// Runs deferred work at once, on the calling thread.
HTTPResponse Router::handle(const HTTPRequest& request) const {
    HTTPResponse response = dispatch(request);
    if (!response.deferred) return response;
    return response.deferred();
}

// Without a body limit route() always returns a response, so the dereference holds.
HTTPResponse Router::dispatch(const HTTPRequest& request) const { return *route(request, nullptr); }

// Nothing back means the head is admitted and its body may be read up to bodyLimit.
std::optional<HTTPResponse> Router::admit(const HTTPRequest& head, std::size_t& bodyLimit) const { return route(head, &bodyLimit); }

// Matches the request to its route and runs the route's middleware and access check; then,
// with `bodyLimit`, lowers it to the route's own limit and stops (nothing: admitted), or runs
// the route's handler.
std::optional<HTTPResponse> Router::route(const HTTPRequest& request, std::size_t* bodyLimit) const {
    std::string_view target = request.target;
    auto question = target.find('?');
    std::string_view path = target.substr(0, question);
    std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
    const std::vector<std::string_view> parts = requestComponents(path);

    const Table::Route* chosen = nullptr;
    std::optional<Match> found;
    std::vector<std::string> otherMethods;
    // Routes are tried in the order added and the first with the request's method wins; methods of
    // other matching routes are kept once each for Allow.
    for (const auto& route : table_->routes) {
        auto matched = match(route.segments, parts);
        if (!matched) continue;
        if (route.method == request.method) {
            chosen = &route;
            found = std::move(matched);
            break;
        }
        if (std::find(otherMethods.begin(), otherMethods.end(), route.method) == otherMethods.end()) {
            otherMethods.push_back(route.method);
        }
    }

    try {
        if (!chosen) {
            // No pattern matched at all: 404. Some did under another method: 405 with Allow, e.g.
            // GET /api/v1/move gives "Allow: POST".
            if (otherMethods.empty()) return HTTPError(404, "Not Found").response();
            auto response = HTTPError(405, "Method Not Allowed").response();
            std::string allow;
            for (const auto& method : otherMethods) allow += (allow.empty() ? "" : ", ") + method;
            response.headers.push_back({"Allow", allow});
            return response;
        }

        WelmoraRequestContext context;
        // A middleware that answers ends the request before the access check and the handler; the
        // others may fill the context, such as its identity.
        for (const std::size_t node : table_->nodes[chosen->node].chain) {
            for (const auto& middleware : table_->nodes[node].middlewares) {
                if (auto answer = middleware(request, context)) return std::move(*answer);
            }
        }
        RouteRequest routeRequest{request, context, QueryParameters::parse(query), std::move(found->rest), std::move(found->parameters), std::nullopt};
        const AccessCheck& check = table_->nodes[chosen->node].accessCheck;
        // Under a guarded group every route names access, as addRoute ensures; a route outside one
        // is only checked if some check reaches it.
        if (check && chosen->access) check(routeRequest, *chosen->access);
        // Admission runs after the middlewares and the access check, so a refused key is answered
        // before any body is read.
        if (bodyLimit) {
            // Only a request that announces a body is admitted here. A route that takes none
            // refuses it on the head: its bytes would be read and held for nothing, by any
            // client where the route needs no key.
            if (chosen->maxBodyBytes == 0) throw HTTPError(413, "This route takes no request body");
            *bodyLimit = std::min(*bodyLimit, chosen->maxBodyBytes);
            return std::nullopt;
        }
        HTTPResponse response = chosen->handler(routeRequest);
        if (response.deferred) {
            // The deferred work runs later, outside this try, so it is wrapped to turn its
            // HTTPError into a response; any other exception passes through.
            response.deferred = [work = std::move(response.deferred)] {
                try {
                    return work();
                } catch (const HTTPError& error) {
                    return error.response();
                }
            };
        }
        return response;
    } catch (const HTTPError& error) {
        return error.response();
    }
}

}  // namespace welmora
