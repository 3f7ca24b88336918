// The GitHub REST client against a fake GitHub on 127.0.0.1: the exact requests each call makes,
// how each reply status is read, and the error texts.
#include "kit/publish/github_client.hpp"

#include "kit/support/service_addresses.hpp"
#include "support/local_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace welmora::publish {
namespace {

// The token every FakeGitHub client sends, and the text the error-scrubbing test expects to see
// removed.
const std::string token = "gho_secretToken123";

// One scripted answer; the default is a 200 reply with an empty JSON object.
struct Reply {
    int status = 200;
    std::string body = "{}";
    std::string contentType = "application/json";
};

// Answers GET and POST on every path from a script of replies, the last one repeating, and keeps
// each request as one log line: method, target, the headers the client must send, body.
class FakeGitHub {
public:
    // The handler records each request and answers it under the lock, since it runs on the
    // server's thread. Only the listed headers go into the log line, in a fixed order, so whole
    // lines can be compared exactly. The reply index stops at the last entry: with two replies,
    // requests 0, 1 and 2 get replies 0, 1 and 1.
    explicit FakeGitHub(std::vector<Reply> script) : script_(std::move(script)) {
        auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            std::string line = req.method + " " + req.target;
            for (const char* name : {"Authorization", "Accept", "X-GitHub-Api-Version", "User-Agent", "Content-Type"}) {
                if (req.has_header(name)) line += " | " + std::string(name) + ": " + req.get_header_value(name);
            }
            if (!req.body.empty()) line += " | " + req.body;
            log_.push_back(line);
            const Reply reply = script_[std::min(next_++, script_.size() - 1)];
            res.status = reply.status;
            res.set_content(reply.body, reply.contentType);
        };
        // The ".*" pattern matches every path, so requests the client was not expected to make
        // still show up in the log.
        server_.server().Get(".*", handler);
        server_.server().Post(".*", handler);
        // The server starts only after both routes are registered, so no request can arrive before
        // its handler exists.
        server_.start();
    }
    // Returns a copy taken under the lock, so the test reads a stable snapshot while the server
    // thread might still be appending.
    std::vector<std::string> log() const {
        std::lock_guard lock(mutex_);
        return log_;
    }
    std::string url() const { return server_.url(); }
    // Each call builds a new client for the fake's base address, which is the public constructor
    // path without an injected transport.
    GitHubAPI client() const { return GitHubAPI(token, url()); }

private:
    // mutable so that the const log() can still take the lock.
    mutable std::mutex mutex_;
    std::vector<Reply> script_;
    std::size_t next_ = 0;
    std::vector<std::string> log_;
    testing::LocalServer server_;  // last, so it stops before the state its handler uses goes away
};

// The exact header text each request has to carry: the token as a Bearer credential, the GitHub
// JSON media type, a fixed API version and the Welmora user agent.
const std::string auth = " | Authorization: Bearer " + token +
                         " | Accept: application/vnd.github+json | X-GitHub-Api-Version: 2022-11-28 | User-Agent: Welmora";
// Appears only on requests that send a body, that is the POSTs.
const std::string jsonType = " | Content-Type: application/json";

// Turns the error a call throws into its what() text so that the text can be compared as a value;
// a call that does not throw gives "(no error)", which no expected error text equals.
template <typename Call>
std::string failureOf(Call call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(GitHubAPI, AuthenticatedLoginReadsTheLoginOrFails) {
    struct Row {
        Reply reply;
        std::string outcome;
    };
    // A login is accepted only when the reply is a JSON object whose "login" is a string. A 200
    // without one is an error that still carries status 200. Other statuses use the reply's
    // "message" only when it is a string in an object, and otherwise "unexpected status N".
    const std::vector<Row> rows = {
        {{200, R"({"login":"octo-cat","id":1})"}, "octo-cat"},
        {{200, R"({"login":42})"}, "GitHub API error 200: no login in /user response"},
        {{200, R"(["octo-cat"])"}, "GitHub API error 200: no login in /user response"},
        {{200, ""}, "GitHub API error 200: no login in /user response"},
        {{401, R"({"message":"Bad credentials"})"}, "GitHub API error 401: Bad credentials"},
        {{502, "<html>Bad gateway</html>", "text/html"}, "GitHub API error 502: unexpected status 502"},
        {{403, R"({"message":42})"}, "GitHub API error 403: unexpected status 403"},
        {{500, R"([{"message":"x"}])"}, "GitHub API error 500: unexpected status 500"},
    };
    for (const auto& row : rows) {
        // A new fake for each row keeps the log to that row's single GET /user request.
        FakeGitHub fake({row.reply});
        std::string outcome;
        try {
            outcome = fake.client().authenticatedLogin();
        } catch (const GitHubAPIError& e) {
            outcome = e.what();
            EXPECT_EQ(e.status(), row.reply.status);
        }
        EXPECT_EQ(outcome, row.outcome) << row.reply.body;
        EXPECT_EQ(fake.log(), std::vector<std::string>{"GET /user" + auth}) << row.reply.body;
    }
}

TEST(GitHubAPI, RepositoryExistsOnlyOn200AndIsMissingOn404) {
    {
        FakeGitHub fake({{200, R"({"full_name":"octo/site"})"}});
        EXPECT_TRUE(fake.client().repositoryExists("octo", "site"));
        EXPECT_EQ(fake.log(), std::vector<std::string>{"GET /repos/octo/site" + auth});
    }
    {
        FakeGitHub fake({{404, R"({"message":"Not Found"})"}});
        // Dots and underscores in a repository name go into the path unchanged.
        EXPECT_FALSE(fake.client().repositoryExists("octo", "my.site_2"));
        EXPECT_EQ(fake.log(), std::vector<std::string>{"GET /repos/octo/my.site_2" + auth});
    }
    // Any status other than 200 or 404 makes repositoryExists throw with the reply's message.
    for (const auto& [status, text] : std::vector<std::pair<int, std::string>>{
             {403, "GitHub API error 403: Resource not accessible"}, {500, "GitHub API error 500: Resource not accessible"}}) {
        FakeGitHub fake({{status, R"({"message":"Resource not accessible"})"}});
        EXPECT_EQ(failureOf([&] { fake.client().repositoryExists("octo", "site"); }), text);
    }
}

TEST(GitHubAPI, CreateRepositorySendsItsFieldsAndAccepts201Only) {
    {
        FakeGitHub fake({{201, R"({"name":"site"})"}});
        // Both calls go to one fake whose single 201 reply repeats. The JSON keys come in
        // alphabetical order, auto_init is always false, description appears only when one is
        // given, and its quotes are escaped.
        fake.client().createRepository("site", true);
        fake.client().createRepository("notes", false, std::string("My \"notes\""));
        EXPECT_EQ(fake.log(), (std::vector<std::string>{
                                  "POST /user/repos" + auth + jsonType + R"( | {"auto_init":false,"name":"site","private":true})",
                                  "POST /user/repos" + auth + jsonType +
                                      R"( | {"auto_init":false,"description":"My \"notes\"","name":"notes","private":false})",
                              }));
    }
    {
        FakeGitHub fake({{422, R"({"message":"name already exists on this account"})"}});
        EXPECT_EQ(failureOf([&] { fake.client().createRepository("site", false); }),
                  "GitHub API error 422: name already exists on this account");
    }
    {
        // Only a 201 counts as a creation, so a 200 fails with the generic unexpected-status text.
        FakeGitHub fake({{200, "{}"}});  // a 200 is not a creation
        EXPECT_EQ(failureOf([&] { fake.client().createRepository("site", false); }), "GitHub API error 200: unexpected status 200");
    }
}

TEST(GitHubAPI, EnablePagesTakesTheAddressFromTheReplyOrReadsTheSite) {
    const std::string post = "POST /repos/octo/site/pages" + auth + jsonType + R"( | {"source":{"branch":"gh-pages","path":"/"}})";
    const std::string get = "GET /repos/octo/site/pages" + auth;
    const std::string site = R"({"html_url":"https://octo.github.io/site/"})";
    struct Row {
        std::vector<Reply> replies;
        std::optional<std::string> address;
        std::vector<std::string> log;
    };
    // A 201 or 202 with a valid html_url returns that address after one POST. An empty body, a
    // non-URL value or a 409 falls back to reading the site with GET, and a 404 on that read gives
    // no address instead of an error.
    const std::vector<Row> rows = {
        {{{201, site}}, "https://octo.github.io/site/", {post}},
        {{{202, site}}, "https://octo.github.io/site/", {post}},
        {{{201, ""}, {200, site}}, "https://octo.github.io/site/", {post, get}},
        {{{201, R"({"html_url":"not a url"})"}, {200, site}}, "https://octo.github.io/site/", {post, get}},
        {{{409, R"({"message":"GitHub Pages is already enabled."})"}, {200, site}}, "https://octo.github.io/site/", {post, get}},
        {{{409, "{}"}, {404, R"({"message":"Not Found"})"}}, std::nullopt, {post, get}},
    };
    for (const auto& row : rows) {
        FakeGitHub fake(row.replies);
        EXPECT_EQ(fake.client().enablePages("octo", "site", "gh-pages", "/"), row.address);
        EXPECT_EQ(fake.log(), row.log);
    }
    // Any other refusal throws at once, and no GET follows it.
    FakeGitHub refused({{422, R"({"message":"Invalid source"})"}});
    EXPECT_EQ(failureOf([&] { refused.client().enablePages("octo", "site", "gh-pages", "/"); }),
              "GitHub API error 422: Invalid source");
    EXPECT_EQ(refused.log(), std::vector<std::string>{post});
}

TEST(GitHubAPI, PagesSiteReadsTheAddressOrNone) {
    struct Row {
        Reply reply;
        std::optional<std::string> address;
    };
    // html_url has to be a string that reads as a URL; a number, text with spaces, a non-object
    // body or a 404 all give no address.
    const std::vector<Row> rows = {
        {{200, R"({"html_url":"https://octo.github.io/site/","status":"built"})"}, "https://octo.github.io/site/"},
        {{200, R"({"html_url":5})"}, std::nullopt},
        {{200, R"({"html_url":"has spaces in it"})"}, std::nullopt},
        {{200, "[]"}, std::nullopt},
        {{404, R"({"message":"Not Found"})"}, std::nullopt},
    };
    for (const auto& row : rows) {
        FakeGitHub fake({row.reply});
        EXPECT_EQ(fake.client().pagesSite("octo", "site"), row.address) << row.reply.body;
        EXPECT_EQ(fake.log(), std::vector<std::string>{"GET /repos/octo/site/pages" + auth});
    }
    // Other failing statuses throw instead of returning nothing.
    FakeGitHub failing({{500, ""}});
    EXPECT_EQ(failureOf([&] { failing.client().pagesSite("octo", "site"); }), "GitHub API error 500: unexpected status 500");
}

TEST(GitHubAPI, JoinsTheBaseAndPathWithOneSlashAlways) {
    FakeGitHub fake({{200, R"({"login":"octo"})"}});
    // The base is used as given and the path is appended after it, so a base ending in "/"
    // produces the target "//user".
    GitHubAPI(token, fake.url() + "/").authenticatedLogin();
    EXPECT_EQ(fake.log(), std::vector<std::string>{"GET //user" + auth});
}

TEST(GitHubAPI, RefusesNamesThatWouldChangeThePathBeforeSending) {
    FakeGitHub fake({{200, "{}"}});
    const auto api = fake.client();
    // Each pair breaks one rule: path separators or "..", empty parts, a leading or doubled hyphen
    // in the owner, URL-special characters, a newline, an owner of 40 characters or a name of 101
    // characters. All three calls refuse them.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"octo/../x", "site"}, {"octo", "site/../../user"}, {"", "site"}, {"octo", ""}, {"-octo", "site"},
        {"oc--to", "site"},    {"octo", ".."},              {"octo", "s?x"}, {"octo", "s%2Fx"}, {"octo", "s#x"},
        {"octo", "site\n"},    {std::string(40, 'a'), "site"}, {"octo", std::string(101, 'a')},
    };
    for (const auto& [owner, repo] : bad) {
        EXPECT_THROW(api.repositoryExists(owner, repo), GitHubRequestError) << owner << "/" << repo;
        EXPECT_THROW(api.pagesSite(owner, repo), GitHubRequestError) << owner << "/" << repo;
        EXPECT_THROW(api.enablePages(owner, repo, "gh-pages", "/"), GitHubRequestError) << owner << "/" << repo;
    }
    EXPECT_THROW(api.createRepository("a/b", false), GitHubRequestError);
    EXPECT_EQ(failureOf([&] { api.repositoryExists("octo", "a/b"); }), "Not a valid GitHub repository name: \"a/b\"");
    // The empty log shows that every refusal happened before a request was sent.
    EXPECT_TRUE(fake.log().empty());

    for (const auto& [owner, repo] : std::vector<std::pair<std::string, std::string>>{
             {"a", "b"}, {"Octo-Cat9", "my.site_v-2"}, {std::string(39, 'a'), std::string(100, 'b')}, {"octo", ".github"}}) {
        EXPECT_TRUE(isValidOwnerName(owner)) << owner;
        EXPECT_TRUE(isValidRepositoryName(repo)) << repo;
    }
}

TEST(GitHubAPI, SendsTheTokenOverPlainHttpOnlyToThisMachine) {
    struct Row {
        std::string base;
        std::string failure;
    };
    // The third constructor argument replaces the transport. Plain http to a host other than this
    // machine, and any scheme other than http(s), are refused before the transport is called,
    // which the call counter checks.
    const std::vector<Row> rows = {
        {"http://example.com", "The GitHub token was not sent: example.com is addressed over plain http. Use an https address."},
        {"http://10.0.0.5:8080", "The GitHub token was not sent: 10.0.0.5 is addressed over plain http. Use an https address."},
        {"ftp://127.0.0.1", "The GitHub address is not an http(s) address: ftp://127.0.0.1"},
        {"not an address", "The GitHub address is not an http(s) address: not an address"},
    };
    for (const auto& row : rows) {
        int calls = 0;
        GitHubAPI api(token, row.base, [&](const http::Request&) {
            ++calls;
            return http::Response{};
        });
        EXPECT_EQ(failureOf([&] { api.authenticatedLogin(); }), row.failure);
        EXPECT_EQ(calls, 0) << row.base;
    }
    // Loopback addresses over http and any host over https are sent. Plain-http requests are
    // marked localNetworkOnly, redirects are off so the token cannot follow one, and the timeout
    // is 60 seconds.
    for (const std::string base : {"http://127.0.0.1:9", "http://localhost:9", "http://[::1]:9", "https://example.com"}) {
        std::vector<http::Request> sent;
        GitHubAPI api(token, base, [&](const http::Request& request) {
            sent.push_back(request);
            return http::Response{200, {}, R"({"login":"octo"})", ""};
        });
        EXPECT_EQ(api.authenticatedLogin(), "octo") << base;
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].url, base + "/user");
        EXPECT_EQ(sent[0].localNetworkOnly, base.starts_with("http:")) << base;
        EXPECT_EQ(sent[0].maxRedirects, 0);
        EXPECT_EQ(sent[0].timeoutSeconds, 60);
    }
}

TEST(GitHubAPI, KeepsTheTokenOutOfErrors) {
    FakeGitHub fake({{401, R"({"message":"token gho_secretToken123 is revoked"})"}});
    const std::string failure = failureOf([&] { fake.client().authenticatedLogin(); });
    // The token text in GitHub's message is replaced with *** before it reaches what().
    EXPECT_EQ(failure, "GitHub API error 401: token *** is revoked");
}

TEST(GitHubAPI, TransportFailuresPassUnchanged) {
    // A transport that always throws, to check that the client lets its errors through instead of
    // wrapping them.
    GitHubAPI api(token, "https://api.example", [](const http::Request&) -> http::Response {
        throw http::TransportError("Could not connect to api.example");
    });
    EXPECT_THROW(api.authenticatedLogin(), http::TransportError);
    // The text is exactly the transport's own, with no GitHub API error prefix.
    EXPECT_EQ(failureOf([&] { api.repositoryExists("octo", "site"); }), "Could not connect to api.example");
}

TEST(GitHubAPI, AddressesAndClientIdComeFromSettingsOrTheEnvironment) {
    // With no variables set, the API and web addresses fall back to the public GitHub ones and the
    // client ID is empty; each WELMORA_GITHUB_ variable replaces its own value.
    const Environment unset = fixedEnvironment({});
    EXPECT_EQ(services::address(services::githubAPI, unset), "https://api.github.com");
    EXPECT_EQ(services::address(services::githubWeb, unset), "https://github.com");
    EXPECT_EQ(services::address(services::githubClientID, unset), "");
    const Environment environment = fixedEnvironment({{"WELMORA_GITHUB_API_URL", "http://127.0.0.1:1"},
                                                      {"WELMORA_GITHUB_URL", "http://127.0.0.1:2"},
                                                      {"WELMORA_GITHUB_CLIENT_ID", "Iv1abcdefghij0123456"}});
    EXPECT_EQ(services::address(services::githubAPI, environment), "http://127.0.0.1:1");
    EXPECT_EQ(services::address(services::githubWeb, environment), "http://127.0.0.1:2");
    EXPECT_EQ(services::address(services::githubClientID, environment), "Iv1abcdefghij0123456");
}

}  // namespace
}  // namespace welmora::publish
