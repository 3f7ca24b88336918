// The REST read routes over a real server on 127.0.0.1: statuses, exact JSON keys, keys and
// scopes, folder allowlists, paging and query parameters, path decoding and confinement.
#include "server/http_server.hpp"
#include "server/rest_router.hpp"

#include "support/descriptor_shortage.hpp"
#include "support/temp_dir.hpp"
#include "support/local_server.hpp"
#include "support/raw_http.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <set>
#include <tuple>

namespace fs = std::filesystem;
using welmora::testing::TempDir;

namespace welmora {
namespace {

// Collects the top-level keys of a JSON object into a sorted set, so tests compare the exact key
// set whatever the order.
std::set<std::string> keysOf(const nlohmann::json& object) {
    std::set<std::string> keys;
    for (const auto& item : object.items()) keys.insert(item.key());
    return keys;
}

// Fixture: a temporary vault whose notes are chosen for the cases below, served over HTTP on a
// system-chosen port. The notes include case-differing and prefix-sharing folders, a spaced name,
// a literal percent sign, NaN front matter and a symlink leaving the vault. Five keys are offered:
// full, read-only, write-only, and two limited to Projects, one spelled with a trailing slash and
// one without.
class RestReadRoutes : public ::testing::Test {
protected:
    TempDir dir;
    fs::path vault = dir / "vault";
    std::shared_ptr<VaultService> service;
    WelmoraHTTPServer server;

    void SetUp() override {
        dir.write("vault/Projects/a.md", "---\ntitle: A\ntags: [work]\n---\nSee [[b]] and [[Nowhere#Part]].\n");
        dir.write("vault/Projects/sub/c.md", "c");
        dir.write("vault/ProjectsX/a.md", "x");
        dir.write("vault/projects/a.md", "lower");
        dir.write("vault/Secret.md", "secret");
        dir.write("vault/b.md", "---\ntags: [work/deep]\n---\nbody with alpha\n");
        dir.write("vault/My Note.md", "spaced");
        dir.write("vault/dir/a.md", "in dir");
        dir.write("vault/%zz.md", "literal");
        dir.write("vault/NaN.md", "---\nratio: .nan\n---\n");
        dir.write("outside.md", "outside");
        // out.md is a symlink to a file beside the vault, not inside it; the path tests expect it
        // refused as an invalid path.
        fs::create_symlink(dir / "outside.md", vault / "out.md");
        service = std::make_shared<VaultService>(vault);
        // The first field of each key is the bearer token sent in requests, and the second the
        // label. An empty folder list means no allowlist: the "all" key reads Secret.md at the
        // root.
        std::vector<APIKey> keys = {
            {"all", "default", {APIScope::read, APIScope::write}, {}},
            {"reader", "reader", {APIScope::read}, {}},
            {"writer", "writer", {APIScope::write}, {}},
            {"projects", "projects", {APIScope::read, APIScope::write}, {"Projects"}},
            {"projects-slash", "projects-slash", {APIScope::read, APIScope::write}, {"Projects/"}},
        };
        Router router = WelmoraRouterBuilder::make(service, Authenticator::bearer(keys));
        // Port 0 lets the system pick a free port; each helper asks server.port() for it.
        server.start(WelmoraRouterBuilder::handler(router), "127.0.0.1", 0, WelmoraRouterBuilder::serverOptions(router));
    }

    // Each call opens a fresh client. An empty key sends no Authorization header at all, which is
    // how the health and missing-key cases are made.
    httplib::Result get(const std::string& target, const std::string& key = "all") {
        httplib::Client client("127.0.0.1", *server.port());
        welmora::testing::patient(client);
        httplib::Headers headers;
        if (!key.empty()) headers.emplace("Authorization", "Bearer " + key);
        return client.Get(target.c_str(), headers);
    }
    // Sends an empty text/plain body, since the review route takes none.
    httplib::Result post(const std::string& target, const std::string& key = "all") {
        httplib::Client client("127.0.0.1", *server.port());
        welmora::testing::patient(client);
        return client.Post(target.c_str(), {{"Authorization", "Bearer " + key}}, "", "text/plain");
    }
    // Relies on the error shape {"error":{"message":...}}; at() throws on any other shape, which
    // fails the test.
    static std::string errorMessage(const httplib::Result& result) {
        return nlohmann::json::parse(result->body).at("error").at("message").get<std::string>();
    }
};

TEST_F(RestReadRoutes, HealthNeedsNoKeyAndEverythingElseDoes) {
    auto health = get("/health", "");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(health->body, "ok");
    EXPECT_EQ(health->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(health->get_header_value("Server"), "Welmora");

    // "al" is a prefix of a real token, so a key must match in full, not by prefix.
    for (const std::string key : {"", "wrong", "al"}) {
        auto refused = get("/api/v1/vault", key);
        EXPECT_EQ(refused->status, 401) << key;
        EXPECT_EQ(refused->body, R"({"error":{"message":"Missing or invalid API key"}})");
        EXPECT_EQ(refused->get_header_value("Content-Type"), "application/json; charset=utf-8");
    }
    httplib::Client client("127.0.0.1", *server.port());
    welmora::testing::patient(client);
    // The scheme word is matched case-sensitively: "bearer all" is refused although the token is
    // right.
    EXPECT_EQ(client.Get("/api/v1/vault", {{"Authorization", "bearer all"}})->status, 401);
    // HEAD is answered on the health check only, as GET without the body; elsewhere it is
    // refused with an empty 404.
    for (const auto& [target, status, length] : {std::tuple<const char*, int, const char*>{"/health", 200, "2"}, {"/api/v1/vault", 404, "0"}}) {
        SCOPED_TRACE(target);
        // The HEAD request is written by hand with Connection: close, so the whole answer is read
        // from a single connection.
        const auto head = welmora::testing::firstAnswer(welmora::testing::roundTrip(
            *server.port(), std::string("HEAD ") + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer all\r\nConnection: close\r\n\r\n"));
        EXPECT_EQ(head.status, status);
        EXPECT_EQ(head.header("content-length"), length);
        EXPECT_EQ(head.body, "");
    }
}

TEST_F(RestReadRoutes, EveryRouteUnderTheAPIRefusesARequestWithoutAKey) {
    // Taken from the route table itself, so a route added later is held to it too: without a
    // key, or with a wrong one, every route answers 401 before it runs.
    Router router = WelmoraRouterBuilder::make(service, Authenticator::bearer({{"all", "default", {APIScope::read, APIScope::write}, {}}}));
    // Calls router.handle directly, with no socket, so the route table itself can be walked.
    std::size_t checked = 0;
    for (const Router::RouteEntry& route : router.routes()) {
        // Only patterns under api/v1/ are held to the key check; the health route falls outside
        // this filter.
        if (!route.pattern.starts_with("api/v1/")) continue;
        std::string target = "/" + route.pattern;
        // Wildcards are filled in so each target matches its own pattern: "**" takes a note path
        // and ":id" a UUID-shaped id. Each route then reaches its key check rather than a 404.
        for (auto [from, to] : {std::pair<std::string, std::string>{"**", "b.md"}, {":id", "00000000-0000-4000-8000-000000000000"}}) {
            if (auto at = target.find(from); at != std::string::npos) target.replace(at, from.size(), to);
        }
        for (const std::vector<HTTPHeader>& headers : {std::vector<HTTPHeader>{}, std::vector<HTTPHeader>{{"Authorization", "Bearer wrong"}}}) {
            SCOPED_TRACE(route.method + " " + target);
            // The body carries content, from and to. A write or move that ran before the key check
            // would therefore change b.md or create c.md, which the check after the loop catches.
            const HTTPResponse answer = router.handle(HTTPRequest{route.method, target, headers, R"({"content":"x","from":"b.md","to":"c.md"})"});
            EXPECT_EQ(answer.status, 401);
            EXPECT_EQ(answer.body, R"({"error":{"message":"Missing or invalid API key"}})");
        }
        ++checked;
    }
    // 17 is the count of api/v1 routes in the table; adding or removing a route makes this fail
    // until the count is changed with it.
    EXPECT_EQ(checked, 17u);
    EXPECT_EQ(fs::exists(vault / "c.md"), false);
}

TEST_F(RestReadRoutes, ScopesAreCheckedOnEveryRoute) {
    // Every read route must refuse a write-only key with 403 and admit a read-only one with 200.
    // The parameters name b.md, which exists, so 200 is reachable.
    const std::vector<std::string> reads = {"/api/v1/vault", "/api/v1/notes", "/api/v1/notes/b.md", "/api/v1/backlinks/b.md",
                                            "/api/v1/links/b.md", "/api/v1/search?q=alpha", "/api/v1/tags", "/api/v1/tags/work",
                                            "/api/v1/lint", "/api/v1/suggest-links/b.md", "/api/v1/agent-edits"};
    for (const std::string& target : reads) {
        SCOPED_TRACE(target);
        auto refused = get(target, "writer");
        EXPECT_EQ(refused->status, 403);
        EXPECT_EQ(errorMessage(refused), "Key lacks 'read' scope");
        EXPECT_EQ(get(target, "reader")->status, 200);
    }
    // The id is not a UUID, so a 403 here shows that the scope check comes before id validation,
    // which answers 400 for a full key.
    auto review = post("/api/v1/agent-edits/not-an-id/review", "reader");
    EXPECT_EQ(review->status, 403);
    EXPECT_EQ(errorMessage(review), "Key lacks 'write' scope");
}

TEST_F(RestReadRoutes, FolderAllowlistAdmitsOnlyItsFolders) {
    struct Row {
        std::string target;
        bool admitted;
    };
    // Admission goes by whole path component: ProjectsX and lower-case projects share the prefix
    // text but are refused. So are paths that leave Projects through "..", whether written raw or
    // percent-encoded. The routes that take no path are only checked not to answer 403, whatever
    // else they return.
    const std::vector<Row> rows = {
        {"/api/v1/notes/Projects/a.md", true},
        {"/api/v1/notes/Projects/sub/c.md", true},
        {"/api/v1/notes/Projects", true},
        {"/api/v1/notes/ProjectsX/a.md", false},
        {"/api/v1/notes/projects/a.md", false},
        {"/api/v1/notes/Projects/../Secret.md", false},  // the path the service would read is outside
        {"/api/v1/notes/Projects/%2E%2E/Secret.md", false},
        {"/api/v1/backlinks/Secret.md", false},
        {"/api/v1/links/Secret.md", false},
        {"/api/v1/suggest-links/Secret.md", false},
        {"/api/v1/notes", true},
        {"/api/v1/search?q=secret", true},
        {"/api/v1/tags/work", true},
        {"/api/v1/lint", true},
        {"/api/v1/agent-edits", true},
    };
    // Both spellings of the allowlist, with and without the trailing slash, must behave the same
    // on every row.
    for (const std::string key : {"projects", "projects-slash"}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(key + " " + row.target);
            auto result = get(row.target, key);
            ASSERT_TRUE(result);
            if (row.admitted) {
                EXPECT_NE(result->status, 403);
            } else {
                EXPECT_EQ(result->status, 403);
                EXPECT_EQ(errorMessage(result), "Path outside key's folder allowlist");
            }
        }
    }
}

TEST_F(RestReadRoutes, NoteRecordHasItsExactKeys) {
    auto result = get("/api/v1/notes/Projects/a.md");
    ASSERT_EQ(result->status, 200);
    EXPECT_EQ(result->get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_NE(result->body.find("\"path\":\"Projects/a.md\""), std::string::npos);  // "/" unescaped
    nlohmann::json note = nlohmann::json::parse(result->body);
    EXPECT_EQ(keysOf(note), (std::set<std::string>{"path", "name", "title", "tags", "frontmatter", "content", "outgoingLinks", "stat"}));
    EXPECT_EQ(note["name"], "a");
    EXPECT_EQ(note["tags"], nlohmann::json::array({"work"}));
    EXPECT_EQ(note["frontmatter"]["title"], "A");
    // a.md links to [[b]], which resolves and so carries resolvedPath, and to [[Nowhere#Part]],
    // which does not resolve and carries heading instead.
    ASSERT_EQ(note["outgoingLinks"].size(), 2u);
    EXPECT_EQ(keysOf(note["outgoingLinks"][0]), (std::set<std::string>{"target", "displayText", "kind", "resolvedPath"}));
    EXPECT_EQ(note["outgoingLinks"][0]["resolvedPath"], "b.md");
    EXPECT_EQ(keysOf(note["outgoingLinks"][1]), (std::set<std::string>{"target", "displayText", "kind", "heading"}));
    std::string modified = note["stat"]["modified"];
    EXPECT_TRUE(modified.ends_with("Z"));
    // 20 characters is exactly YYYY-MM-DDTHH:MM:SSZ: 10 for the date, 1 for T, 8 for the time and
    // 1 for Z.
    EXPECT_EQ(modified.size(), 20u);  // whole seconds

    nlohmann::json plain = nlohmann::json::parse(get("/api/v1/notes/Secret.md")->body);
    // Secret.md has no front matter, so title and frontmatter are left out, while tags is present
    // as an empty array.
    EXPECT_EQ(keysOf(plain), (std::set<std::string>{"path", "name", "tags", "content", "outgoingLinks", "stat"}));
    EXPECT_EQ(plain["tags"], nlohmann::json::array());

    nlohmann::json info = nlohmann::json::parse(get("/api/v1/vault")->body);
    EXPECT_EQ(keysOf(info), (std::set<std::string>{"root", "noteCount", "indexedAt"}));
    // root is the canonical path, so any symlinks in the temporary directory's own path are
    // resolved.
    EXPECT_EQ(info["root"], fs::canonical(vault).string());

    // A number JSON cannot hold keeps the text YAML writes for it.
    auto nan = get("/api/v1/notes/NaN.md");
    ASSERT_EQ(nan->status, 200);
    EXPECT_EQ(nlohmann::json::parse(nan->body)["frontmatter"], (nlohmann::json{{"ratio", ".nan"}}));
}

TEST_F(RestReadRoutes, PathsAreDecodedPerComponentAndConfined) {
    struct Row {
        std::string target;
        int status;
        std::string content;  // or the error message
    };
    // Each path is percent-decoded: %20 gives a space and %2F a slash inside the note path. %zz is
    // not valid hex, so it is kept literally and reaches the file named %zz.md. Paths that escape
    // the vault, by an encoded ".." or by a symlink, are 400; paths inside it that do not exist
    // are 404.
    const std::vector<Row> rows = {
        {"/api/v1/notes/My%20Note.md", 200, "spaced"},
        {"/api/v1/notes/dir%2Fa.md", 200, "in dir"},
        {"/api/v1/notes/%zz.md", 200, "literal"},
        {"/api/v1/notes/missing.md", 404, "Note not found"},
        {"/api/v1/notes/..%2Foutside.md", 400, "Invalid path"},
        {"/api/v1/notes/out.md", 400, "Invalid path"},
        {"/api/v1/backlinks/missing.md", 404, "Note not found"},
        {"/api/v1/links/..%2F..%2Fetc%2Fpasswd", 400, "Invalid path"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.target);
        auto result = get(row.target);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, row.status);
        // The content column holds the note text for 200 rows and the error message for the
        // others.
        if (row.status == 200) {
            EXPECT_EQ(nlohmann::json::parse(result->body)["content"], row.content);
        } else {
            EXPECT_EQ(errorMessage(result), row.content);
        }
    }
}

TEST_F(RestReadRoutes, ListsReadTheirQueryParameters) {
    // A limit that does not parse yields every note (limit equals total), and a negative offset is
    // echoed back as given while the page still holds all items.
    nlohmann::json page = nlohmann::json::parse(get("/api/v1/notes?limit=abc&offset=-3")->body);
    EXPECT_EQ(keysOf(page), (std::set<std::string>{"items", "total", "offset", "limit"}));
    EXPECT_EQ(page["offset"], -3);
    EXPECT_EQ(page["limit"], page["total"]);
    EXPECT_EQ(page["items"].size(), page["total"].get<std::size_t>());
    // List items are summaries: they carry size but no frontmatter.
    nlohmann::json summary = page["items"][0];
    EXPECT_TRUE(summary.contains("size"));
    EXPECT_FALSE(summary.contains("frontmatter"));

    auto count = [&](const std::string& target) { return nlohmann::json::parse(get(target)->body)["total"].get<int>(); };
    // "FALSE" turns recursion off, so only Projects/a.md counts; "no" and "0" leave it on, adding
    // sub/c.md for 2. The folder value "/Projects " (leading slash, trailing space) still finds
    // the same two notes.
    EXPECT_EQ(count("/api/v1/notes?folder=Projects&recursive=FALSE"), 1);
    EXPECT_EQ(count("/api/v1/notes?folder=Projects&recursive=no"), 2);
    EXPECT_EQ(count("/api/v1/notes?folder=Projects&recursive=0"), 2);
    EXPECT_EQ(count("/api/v1/notes?folder=%2FProjects%20"), 2);
    nlohmann::json second = nlohmann::json::parse(get("/api/v1/notes?offset=1&limit=1")->body);
    EXPECT_EQ(second["items"].size(), 1u);
    EXPECT_EQ(second["limit"], 1);

    // "#Work" finds 2 notes: the leading # is dropped, case is ignored, and b.md's nested
    // work/deep counts along with a.md's work.
    nlohmann::json tagged = nlohmann::json::parse(get("/api/v1/tags/%23Work")->body);
    EXPECT_EQ(tagged["total"], 2);
    nlohmann::json tags = nlohmann::json::parse(get("/api/v1/tags")->body);
    // In the tag index, work has count 1, so the nested tag does not add to the count of its
    // parent there.
    EXPECT_EQ(tags["items"][0], (nlohmann::json{{"tag", "work"}, {"count", 1}}));

    // A bad limit on search is ignored rather than refused, and a search without q answers an
    // empty result rather than an error.
    nlohmann::json hits = nlohmann::json::parse(get("/api/v1/search?q=alpha&limit=x")->body);
    ASSERT_EQ(hits["total"], 1);
    EXPECT_EQ(keysOf(hits["items"][0]), (std::set<std::string>{"path", "title", "snippet"}));
    EXPECT_EQ(nlohmann::json::parse(get("/api/v1/search")->body)["total"], 0);

    nlohmann::json backlinks = nlohmann::json::parse(get("/api/v1/backlinks/b.md")->body);
    ASSERT_EQ(backlinks["total"], 1);
    // Only Projects/a.md links to b, so there is one backlink; displayText is the link's own text,
    // "b".
    EXPECT_EQ(backlinks["items"][0], (nlohmann::json{{"sourcePath", "Projects/a.md"}, {"sourceName", "a"}, {"displayText", "b"}}));
    EXPECT_EQ(nlohmann::json::parse(get("/api/v1/links/Projects/a.md")->body)["total"], 2);
    EXPECT_EQ(get("/api/v1/lint")->status, 200);
    EXPECT_EQ(get("/api/v1/suggest-links/b.md")->status, 200);
}

// With no EditCoordinator the list is empty with limit 0.
TEST_F(RestReadRoutes, AgentEditsWithoutAJournal) {
    nlohmann::json edits = nlohmann::json::parse(get("/api/v1/agent-edits")->body);
    EXPECT_EQ(edits, (nlohmann::json{{"items", nlohmann::json::array()}, {"total", 0}, {"offset", 0}, {"limit", 0}}));

    // A malformed id is refused with 400. A well-formed unknown id is answered 200 with an empty
    // body, no Content-Type and Content-Length 0.
    auto invalid = post("/api/v1/agent-edits/123/review");
    EXPECT_EQ(invalid->status, 400);
    EXPECT_EQ(errorMessage(invalid), "Invalid edit id");
    auto unknown = post("/api/v1/agent-edits/" + UUID::random().string() + "/review");
    EXPECT_EQ(unknown->status, 200);
    EXPECT_EQ(unknown->body, "");
    EXPECT_FALSE(unknown->has_header("Content-Type"));
    EXPECT_EQ(unknown->get_header_value("Content-Length"), "0");
}

TEST_F(RestReadRoutes, RoutesThatTakeNoBodyRefuseOneOnTheHead) {
    // A head that announces a body to a route that takes none is answered 413 at once: no
    // "100 Continue", none of the body read, whoever asks; with a key the key is checked first.
    struct Case {
        const char* name;
        std::string head;
        int status;
        std::string message;
    };
    // 4194304 is twice the body limit, but the refusal names the route taking no body, not the
    // size; a chunked GET is refused the same way.
    const std::string body = "Content-Length: 4194304\r\nExpect: 100-continue\r\n\r\n";
    const std::string refusal = "This route takes no request body";
    const Case cases[] = {
        {"GET /health without a key", "GET /health HTTP/1.1\r\nHost: x\r\n" + body, 413, refusal},
        {"HEAD /health without a key", "HEAD /health HTTP/1.1\r\nHost: x\r\n" + body, 413, refusal},
        {"GET /health, chunked", "GET /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", 413, refusal},
        {"a note read with a key", "GET /api/v1/notes/b.md HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer all\r\n" + body, 413, refusal},
        {"a note read without a key", "GET /api/v1/notes/b.md HTTP/1.1\r\nHost: x\r\n" + body, 401, "Missing or invalid API key"},
        {"a delete", "DELETE /api/v1/notes/b.md?confirm=true HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer all\r\n" + body, 413, refusal},
        {"a review", "POST /api/v1/agent-edits/00000000-0000-0000-0000-000000000000/review HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer all\r\n" + body,
         413, refusal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The request head is sent while the answer is awaited, so the refusal must come before
        // any body is sent.
        const std::string raw = welmora::testing::answerWhileSending(*server.port(), c.head);
        const auto answer = welmora::testing::firstAnswer(raw);
        EXPECT_EQ(answer.status, c.status) << raw;
        // Every refusal closes the connection, since the announced body is left unread.
        EXPECT_EQ(answer.header("connection"), "close");
        EXPECT_EQ(nlohmann::json::parse(answer.body)["error"]["message"], c.message);
    }
    // b.md still exists, so the DELETE with confirm=true was never run.
    EXPECT_TRUE(fs::exists(vault / "b.md"));
    // Without a body, or with an empty one, the routes answer as always.
    const auto health = welmora::testing::firstAnswer(
        welmora::testing::roundTrip(*server.port(), "GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok");
}

TEST(RestReadRoutesOutOfDescriptors, AReadSaysTheVaultCannotBeReadNowNeverThatThePathIsInvalid) {
    // With no descriptor left, a note read can tell nothing of the note: it answers 503 with the
    // reason, on REST and MCP alike, where it was answered 400 "Invalid path" (or, for a path
    // that is not there, 404); with descriptors back, the answers are as before.
    TempDir dir;
    dir.write("vault/a.md", "alpha");
    auto service = std::make_shared<VaultService>(dir / "vault");
    const Router router = WelmoraRouterBuilder::make(service, Authenticator::bearer({{"all", "default", {APIScope::read, APIScope::write}, {}}}));
    // Both helpers call router.handle directly, with no socket, so only the descriptors the
    // service itself needs are at stake.
    const auto get = [&](const std::string& target) { return router.handle(HTTPRequest{"GET", target, {{"Authorization", "Bearer all"}}, ""}); };
    const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read_note","arguments":{"path":"a.md"}}})";
    const auto mcp = [&] { return router.handle(HTTPRequest{"POST", "/mcp", {{"Authorization", "Bearer all"}}, call}); };
    // Every answer's kind met once while descriptors last (see withoutDescriptors).
    ASSERT_EQ(get("/api/v1/notes/a.md").status, 200);
    ASSERT_EQ(get("/api/v1/notes/missing.md").status, 404);
    ASSERT_EQ(get("/api/v1/notes/..%2Fx.md").status, 400);
    ASSERT_EQ(mcp().status, 200);
    std::vector<HTTPResponse> answers;
    welmora::testing::withoutDescriptors([&] {
        answers.push_back(get("/api/v1/notes/a.md"));
        answers.push_back(get("/api/v1/notes/missing.md"));
        answers.push_back(mcp());
    });
    const std::string shortage = VaultService::shortageMessage;
    // The first two answers are the REST reads, each 503 with the shortage message. The third is
    // the MCP call, which reports the shortage inside its JSON-RPC result with isError set.
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(answers[i].status, 503) << i;
        EXPECT_EQ(nlohmann::json::parse(answers[i].body)["error"]["message"], shortage) << i;
    }
    const auto tool = nlohmann::json::parse(answers[2].wholeBody())["result"];
    EXPECT_EQ(tool["isError"], true);
    EXPECT_EQ(tool["content"][0]["text"], shortage);
    // With descriptors back, the same reads answer 200 and 404 again.
    EXPECT_EQ(get("/api/v1/notes/a.md").status, 200);
    EXPECT_EQ(get("/api/v1/notes/missing.md").status, 404);
}

TEST(RestReadRoutesOutOfDescriptors, ALintThatCannotReadTheVocabularySaysSoNeverReportsWithoutIt) {
    // The index note's vocabulary asks every note for a "project" tag. With no descriptor left the
    // index cannot be read: the lint answers 503, where it answered 200 with the findings of a
    // vault without vocabulary (no "missing-required-tag").
    TempDir dir;
    // index.md's front matter asks for the tag project through lint.requireOneOf; a.md has only
    // #idea, so it is reported for missing-required-tag.
    dir.write("vault/index.md", "---\nlint:\n  requireOneOf: [project]\ntags: [project]\n---\n[[a]]\n");
    dir.write("vault/a.md", "#idea [[index]]\n");
    auto service = std::make_shared<VaultService>(dir / "vault");
    // A read-only key is enough, since lint is a read route.
    const Router router = WelmoraRouterBuilder::make(service, Authenticator::bearer({{"all", "default", {APIScope::read}, {}}}));
    const auto lint = [&] { return router.handle(HTTPRequest{"GET", "/api/v1/lint", {{"Authorization", "Bearer all"}}, ""}); };
    // Reduces a lint answer to the set of rule names it reports, whatever notes they concern.
    const auto rules = [](const HTTPResponse& answer) {
        std::set<std::string> found;
        const nlohmann::json body = nlohmann::json::parse(answer.body);
        for (const auto& finding : body["items"]) found.insert(finding["rule"].get<std::string>());
        return found;
    };
    const HTTPResponse before = lint();
    ASSERT_EQ(before.status, 200);
    ASSERT_TRUE(rules(before).contains("missing-required-tag"));
    HTTPResponse during;
    welmora::testing::withoutDescriptors([&] { during = lint(); });
    EXPECT_EQ(during.status, 503);
    EXPECT_EQ(nlohmann::json::parse(during.body)["error"]["message"], VaultService::shortageMessage);
    const HTTPResponse after = lint();
    EXPECT_EQ(after.status, 200);
    // The findings after the shortage are the same as before it.
    EXPECT_EQ(rules(after), rules(before));
}

}  // namespace
}  // namespace welmora
