/*
 * Exercises the router end to end: each routing test builds a Router, adds handlers, calls handle
 * with hand-made requests and checks the status, body, content type and headers that come back.
 * Table-driven cases cover how catch-all paths and query strings are percent-decoded, how
 * wholeNumber reads signed decimal text, and first-match route order with 404 versus 405. Further
 * cases cover group middleware and guards, and how a thrown HTTPError becomes a JSON error answer.
 * Where a case records what ran, that record is reset before the case, so a handler that never
 * runs cannot pass on an earlier value.
 */
#include "server/router.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

using welmora::HTTPError;
using welmora::HTTPRequest;
using welmora::HTTPResponse;
using welmora::QueryParameters;
using welmora::RouteRequest;
using welmora::Router;
using welmora::WelmoraRequestContext;

namespace {

// The target holds the path and any query as a client sends them, still percent-encoded; headers
// and body are empty.
HTTPRequest request(std::string method, std::string target) { return HTTPRequest{std::move(method), std::move(target), {}, {}}; }

// A 200 plain-text answer with no extra headers; tests read its body to learn which handler
// answered.
HTTPResponse text(std::string body) { return HTTPResponse{200, "text/plain", std::move(body), {}}; }

// A route that answers with the route's name.
welmora::RouteHandler named(std::string name) {
    // name is captured by value, so the handler keeps its own copy after named returns.
    return [name](const RouteRequest&) { return text(name); };
}

}  // namespace

// The target is split on "/" first and each component is decoded on its own, so "%2F" becomes a
// slash inside one component and anything after "?" never reaches the path.
TEST(Router, CatchAllPathDecodesEachComponent) {
    struct Case {
        const char* target;
        const char* path;
    };
    // Worked example: "/notes/a//b.md/" splits into "a", "", "b.md", "" and the empty components
    // are dropped, which leaves "a/b.md".
    const Case cases[] = {
        {"/notes/My%20Note.md", "My Note.md"},
        {"/notes/dir%2Fa.md", "dir/a.md"},           // an encoded slash adds a level
        {"/notes/%zz", "%zz"},                       // invalid escape: used as it came
        {"/notes/a/b%20c/%zz%20", "a/b c/%zz%20"},   // each component on its own
        {"/notes/100%", "100%"},                     // "%" without two digits
        {"/notes/%4", "%4"},
        {"/notes/%FF.md", "%FF.md"},                 // decodes to bytes that are not UTF-8
        {"/notes/caf%C3%A9.md", "caf\xC3\xA9.md"},
        {"/notes/a+b.md", "a+b.md"},
        {"/notes/a//b.md/", "a/b.md"},               // empty components are not components
        {"/notes/Projects/a.md?x=%2F", "Projects/a.md"},
        {"/notes/%2E%2E/x", "../x"},                 // confinement is the vault's business
    };
    Router router;
    std::string seen;
    // seen is set to "(not run)" before each case, so a case that never reaches this handler fails
    // the path check instead of reusing the previous path.
    router.add("GET", "notes/**", [&](const RouteRequest& r) {
        seen = r.catchAllPath();
        // The "**" route only matches when at least one component follows its prefix.
        EXPECT_FALSE(r.catchAll.empty());
        return text("ok");
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        seen = "(not run)";
        EXPECT_EQ(router.handle(request("GET", c.target)).status, 200);
        EXPECT_EQ(seen, c.path);
    }
    // The raw components stay available as they came.
    router.add("GET", "raw/**", [](const RouteRequest& r) {
        // catchAll keeps the components undecoded and only catchAllPath decodes them, so this
        // answers "raw" only when both arrive untouched.
        return text(r.catchAll.size() == 2 && r.catchAll[0] == "a%20b" && r.catchAll[1] == "%zz" ? "raw" : "decoded");
    });
    EXPECT_EQ(router.handle(request("GET", "/raw/a%20b/%zz")).body, "raw");
}

// Pairs are split on "&" and each is split at its first "=". Empty pairs are skipped, and a name
// without "=" gets an empty value. Only values are percent-decoded, "+" stays as it is, and value
// returns the first match or nullopt.
TEST(Router, QueryParameters) {
    struct Case {
        const char* query;
        const char* name;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"q=a%20b", "q", "a b"},
        {"q=a+b", "q", "a+b"},             // "+" is not a space
        {"q=1&q=2", "q", "1"},             // the first value
        {"a=b=c", "a", "b=c"},             // split at the first "="
        {"flag", "flag", ""},
        {"q=", "q", ""},
        {"&&q=x&", "q", "x"},
        {"Q=x", "q", std::nullopt},        // names are exact
        {"q%20=x", "q ", std::nullopt},    // and not decoded
        {"q%20=x", "q%20", "x"},
        {"q=%zz", "q", "%zz"},             // invalid escape: as it came
        {"q=a%26b&c=d", "q", "a&b"},
        {"q=caf%C3%A9", "q", "caf\xC3\xA9"},
        {"", "q", std::nullopt},
        {"limit=10&offset=-3", "offset", "-3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.query) + " / " + c.name);
        EXPECT_EQ(QueryParameters::parse(c.query).value(c.name), c.value);
    }

    // The router hands the route the query of the target, from the first "?" on.
    Router router;
    // value_or turns a missing "q", including a target with no query, into "(none)".
    router.add("GET", "search", [](const RouteRequest& r) { return text(r.query.value("q").value_or("(none)")); });
    // "%3F" decodes to "?" inside the value, while "&limit=3" stays a separate pair.
    EXPECT_EQ(router.handle(request("GET", "/search?q=what%3F&limit=3")).body, "what?");
    // Only the first "?" splits the target, so a second one belongs to the value and gives "a?b".
    EXPECT_EQ(router.handle(request("GET", "/search?q=a?b")).body, "a?b");
    EXPECT_EQ(router.handle(request("GET", "/search")).body, "(none)");
}

// wholeNumber accepts at most one sign followed by ASCII digits and covers the whole int64 range.
// Empty text, a lone sign, spaces, decimals, exponents, hex, non-ASCII digits and values past the
// range all give 0, so a result of 0 does not tell "0" apart from bad input.
TEST(Router, WholeNumbers) {
    struct Case {
        const char* text;
        std::int64_t value;
    };
    const Case cases[] = {
        {"0", 0},
        {"42", 42},
        {"+7", 7},
        {"-3", -3},
        {"007", 7},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", 0},  // out of range
        {"-9223372036854775809", 0},
        {"", 0},
        {"+", 0},
        {"-", 0},
        {"+-1", 0},
        {"--1", 0},
        {"abc", 0},
        {"12abc", 0},
        {" 12", 0},
        {"12 ", 0},
        {"1.5", 0},
        {"1e3", 0},
        {"0x10", 0},
        {"\xD9\xA3", 0},  // a digit, but not an ASCII one
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(welmora::wholeNumber(c.text), c.value);
    }
}

// Routes are tried in the order they were added and the first match answers. A path that no route
// matches gives 404. A path that some route matches, but none with this method, gives 405.
TEST(Router, RoutesInOrderWithParametersAnd404And405) {
    Router router;
    router.add("GET", "tags", named("tag list"));
    router.add("GET", "tags/**", named("one tag"));
    router.add("GET", "notes/special", named("special"));
    router.add("GET", "notes/**", named("note"));
    router.add("PUT", "notes/**", named("write"));
    router.add("DELETE", "notes/**", named("delete"));
    router.add("GET", "notes/shadowed", named("never"));  // "notes/**" comes first
    // ":id" binds exactly one component, decoded, to the parameter "id". "/edits/a%20b/review"
    // therefore gives "a b", and a fourth component gives 404.
    router.add("POST", "edits/:id/revert", [](const RouteRequest& r) { return text("revert " + r.parameter("id").value_or("?")); });
    router.add("POST", "edits/:id/review", [](const RouteRequest& r) { return text("review " + r.parameter("id").value_or("?")); });
    // The empty pattern matches the bare "/" target.
    router.add("POST", "", named("root"));

    struct Case {
        const char* method;
        const char* target;
        int status;
        std::string body;
    };
    // "GET /edits/1/revert" matches only POST patterns, so it is 405 rather than 404. HEAD is not
    // answered by a GET route.
    const Case cases[] = {
        {"GET", "/tags", 200, "tag list"},
        {"GET", "/tags/", 200, "tag list"},
        {"GET", "/tags/a/b", 200, "one tag"},
        {"GET", "/notes/special", 200, "special"},
        {"GET", "/notes/shadowed", 200, "note"},
        {"PUT", "/notes/a.md", 200, "write"},
        {"DELETE", "/notes/a.md", 200, "delete"},
        {"POST", "/edits/E621E1F8-C36C-495A-93FC-0C247A3E6E5F/revert", 200, "revert E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},
        {"POST", "/edits/a%20b/review", 200, "review a b"},
        {"POST", "/", 200, "root"},
        {"GET", "/Tags", 404, R"({"error":{"message":"Not Found"}})"},           // case-sensitive
        {"GET", "/notes", 404, R"({"error":{"message":"Not Found"}})"},          // "**" needs a component
        {"GET", "/edits/1/revert/x", 404, R"({"error":{"message":"Not Found"}})"},
        {"GET", "/nothing", 404, R"({"error":{"message":"Not Found"}})"},
        {"GET", "/%74ags", 404, R"({"error":{"message":"Not Found"}})"},         // literals match raw
        {"PATCH", "/notes/a.md", 405, R"({"error":{"message":"Method Not Allowed"}})"},
        {"GET", "/edits/1/revert", 405, R"({"error":{"message":"Method Not Allowed"}})"},
        {"HEAD", "/tags", 405, R"({"error":{"message":"Method Not Allowed"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        auto response = router.handle(request(c.method, c.target));
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
        // Every refusal here is a JSON error object with a UTF-8 JSON content type.
        if (c.status != 200) {
            EXPECT_EQ(response.contentType, "application/json; charset=utf-8");
        }
    }
    // The 405 answer carries a single Allow header listing the methods of the routes matching the
    // path, in the order those routes were added.
    auto notAllowed = router.handle(request("PATCH", "/notes/a.md"));
    ASSERT_EQ(notAllowed.headers.size(), 1u);
    EXPECT_EQ(notAllowed.headers[0].name, "Allow");
    EXPECT_EQ(notAllowed.headers[0].value, "GET, PUT, DELETE");
}

// Middleware added with use runs only for routes inside its group, outer group first, then the
// route. It runs only once a route has matched, so a 404 or 405 runs none of it.
TEST(Router, GroupMiddlewareRunsBeforeItsRoutesOnly) {
    std::vector<std::string> log;
    auto recording = [&log](std::string name) {
        // Each recorder logs its name and sets the identity only if nothing earlier did, so the
        // body shows the outermost group whose middleware ran.
        return [&log, name](const HTTPRequest&, WelmoraRequestContext& context) -> std::optional<HTTPResponse> {
            log.push_back(name);
            if (!context.identity) context.identity = welmora::APIIdentity{name, {}, {}};
            return std::nullopt;
        };
    };
    auto labelled = [&log](const RouteRequest& r) {
        log.push_back("route");
        return text(r.context.identity ? r.context.identity->label : "(nobody)");
    };

    Router router;
    router.add("GET", "health", labelled);
    auto api = router.group("api");
    api.use(recording("api"));
    auto v1 = api.group("v1");
    v1.use(recording("v1"));
    v1.add("GET", "vault", labelled);
    auto mcp = router.group("mcp");
    mcp.use(recording("mcp"));
    mcp.add("POST", "", labelled);
    // Added after the "mcp" route, this middleware still guards it and runs after "mcp". Returning
    // a response stops the chain before the route, and a thrown HTTPError becomes the JSON error
    // answer.
    mcp.use([](const HTTPRequest& r, WelmoraRequestContext&) -> std::optional<HTTPResponse> {
        if (r.header("X-Stop")) return HTTPResponse{418, std::nullopt, "", {}};
        if (r.header("X-Refuse")) throw HTTPError(401, "Missing or invalid API key");
        return std::nullopt;
    });

    struct Case {
        HTTPRequest request;
        int status;
        std::string body;
        std::vector<std::string> log;
    };
    // Header lookup ignores case: the stored "x-stop" is found by header("X-Stop").
    const Case cases[] = {
        {request("GET", "/health"), 200, "(nobody)", {"route"}},
        {request("GET", "/api/v1/vault"), 200, "api", {"api", "v1", "route"}},
        {request("POST", "/mcp"), 200, "mcp", {"mcp", "route"}},
        {HTTPRequest{"POST", "/mcp", {{"x-stop", "1"}}, {}}, 418, "", {"mcp"}},
        {HTTPRequest{"POST", "/mcp", {{"X-Refuse", "1"}}, {}}, 401, R"({"error":{"message":"Missing or invalid API key"}})", {"mcp"}},
        // No route, no middleware.
        {request("GET", "/api/v1/nothing"), 404, R"({"error":{"message":"Not Found"}})", {}},
        {request("GET", "/mcp"), 405, R"({"error":{"message":"Method Not Allowed"}})", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.method + " " + c.request.target);
        log.clear();
        auto response = router.handle(c.request);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
        EXPECT_EQ(log, c.log);
    }
}

// A thrown HTTPError answers with its own status. With a message, the body is the JSON error
// object, escaped with "/" left as it is and a byte that is not UTF-8 replaced by U+FFFD (EF BF
// BD). Without a message, the body is empty and there is no content type.
TEST(Router, ErrorsBecomeAnswers) {
    struct Case {
        HTTPError error;
        std::string body;
    };
    const Case cases[] = {
        {HTTPError(400, "Invalid edit id"), R"({"error":{"message":"Invalid edit id"}})"},
        {HTTPError(403, "Key lacks 'write' scope"), R"({"error":{"message":"Key lacks 'write' scope"}})"},
        {HTTPError(500, "a/b \"quoted\"\n"), R"({"error":{"message":"a/b \"quoted\"\n"}})"},  // "/" as itself
        {HTTPError(500, "bad \xFF byte"), "{\"error\":{\"message\":\"bad \xEF\xBF\xBD byte\"}}"},
        {HTTPError(401), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        Router router;
        // Capturing by reference is fine because the cases array outlives each router.
        router.add("GET", "x", [&](const RouteRequest&) -> HTTPResponse { throw c.error; });
        auto response = router.handle(request("GET", "/x"));
        EXPECT_EQ(response.status, c.error.status());
        EXPECT_EQ(response.body, c.body);
        EXPECT_EQ(response.contentType, c.body.empty() ? std::nullopt : std::optional<std::string>("application/json; charset=utf-8"));
    }

    // Anything else is not an answer of the router's: it reaches the server (500, empty body).
    Router router;
    router.add("GET", "x", [](const RouteRequest&) -> HTTPResponse { throw std::runtime_error("disk full"); });
    // Exceptions other than HTTPError pass out of handle unchanged.
    EXPECT_THROW(router.handle(request("GET", "/x")), std::runtime_error);
}

// "**" may only be the last component of the full pattern, group prefix included. A breach throws
// invalid_argument when the route is added.
TEST(Router, PatternsEndWithTheCatchAll) {
    Router router;
    EXPECT_THROW(router.add("GET", "a/**/b", named("x")), std::invalid_argument);
    // Making the group does not throw; adding any route under it does.
    auto group = router.group("files/**");
    EXPECT_THROW(group.add("GET", "more", named("x")), std::invalid_argument);
}

TEST(Router, AGuardedGroupChecksEveryRouteAndTakesNoneWithoutItsAccess) {
    Router router;
    Router::Group api = router.group("api");
    std::vector<std::string> checks;
    // The guard receives the matched request and the route's access. It records the scope, plus
    // the decoded catch-all path when pathFromCatchAll is set, and refuses with a bare 401 unless
    // the "Key" header is "yes".
    api.guard([&](const RouteRequest& r, const welmora::RouteAccess& access) {
        checks.push_back(std::string(welmora::rawValue(access.scope)) + (access.pathFromCatchAll ? " " + r.catchAllPath() : ""));
        if (r.http.header("Key") != std::optional<std::string>("yes")) throw HTTPError(401);
    });
    bool ran = false;
    // The access names the read scope and takes the checked path from the catch-all.
    api.add("GET", "notes/**", {welmora::APIScope::read, true}, [&](const RouteRequest&) {
        ran = true;
        return text("note");
    });
    Router::Group inner = api.group("inner");
    inner.add("POST", "x", {welmora::APIScope::write}, named("x"));

    // A route without its access is refused when it is added, in the group and in groups inside.
    EXPECT_THROW(api.add("GET", "open", named("open")), std::invalid_argument);
    EXPECT_THROW(inner.add("GET", "open", named("open")), std::invalid_argument);
    EXPECT_THROW(api.group("later").add("GET", "open", named("open")), std::invalid_argument);
    // Guarding a group that already holds a route without access is refused as well.
    Router other;
    Router::Group unguarded = other.group("g");
    unguarded.add("GET", "a", named("a"));
    // The guard is refused because the group already holds "a" without an access.
    EXPECT_THROW(unguarded.guard([](const RouteRequest&, const welmora::RouteAccess&) {}), std::invalid_argument);

    // The check runs before the route, and its refusal is the answer.
    EXPECT_EQ(router.handle(request("GET", "/api/notes/a%20b.md")).status, 401);
    EXPECT_FALSE(ran);
    HTTPRequest keyed = request("GET", "/api/notes/a%20b.md");
    keyed.headers.push_back({"Key", "yes"});
    EXPECT_EQ(router.handle(keyed).body, "note");
    EXPECT_TRUE(ran);
    EXPECT_EQ(router.handle(request("POST", "/api/inner/x")).status, 401);
    // One check is recorded per request that reaches a guarded route, refused or not. The POST
    // records "write" with no path, since its access names no catch-all path.
    EXPECT_EQ(checks, (std::vector<std::string>{"read a b.md", "read a b.md", "write"}));

    // Routes outside the group are not checked; the table lists every route with its prefix.
    router.add("GET", "health", named("health"));
    EXPECT_EQ(router.handle(request("GET", "/health")).body, "health");
    std::vector<std::string> listed;
    // routes() lists each route in the order added, with its group prefixes joined to its pattern.
    for (const auto& route : router.routes()) listed.push_back(route.method + " " + route.pattern);
    EXPECT_EQ(listed, (std::vector<std::string>{"GET api/notes/**", "POST api/inner/x", "GET health"}));
}
