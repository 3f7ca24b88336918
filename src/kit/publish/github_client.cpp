/*
 * Sends GitHub REST requests through an injected transport and turns their replies into results or
 * errors. gitHubRequest checks the base address and builds the common request; send adds the
 * bearer token and JSON headers. Each public call sends one request, except enablePages, which may
 * follow up with pagesSite. Owner and repository names must pass isValidOwnerName and
 * isValidRepositoryName before they enter a path, so a bad name throws GitHubRequestError and
 * nothing is sent. A rejected reply becomes a GitHubAPIError through error, whose message has the
 * token blotted out.
 */
#include "kit/publish/github_client.hpp"

#include "kit/support/json_read.hpp"
#include "kit/support/text.hpp"
#include "kit/support/url.hpp"

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

namespace welmora::publish {

using nlohmann::json;

namespace {

// "localhost", 127.0.0.0/8 or ::1.
bool isLoopbackHost(const std::string& host) {
    // The name is lower-cased first, so "LocalHost" counts too. No other host name is resolved, so
    // a name that only resolves to a loopback address is not treated as one.
    if (text::asciiLower(host) == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

// A server's message with the token blotted out, should a server ever echo it.
std::string withoutToken(std::string message, const std::string& token) {
    // An empty token has to return early, because find("") matches at every position and the loop
    // would keep inserting stars without end.
    if (token.empty()) return message;
    // The search resumes just past the inserted "***", so the stars are never searched again. With
    // token "abc", "xabcyabc" becomes "x***yabc" and then "x***y***".
    for (auto at = message.find(token); at != std::string::npos; at = message.find(token, at + 3)) {
        message.replace(at, token.size(), "***");
    }
    return message;
}

// Returns the body's "html_url" only when it is a JSON string that parses as a URL with a scheme.
// Anything else yields nothing, and enablePages then asks pagesSite.
std::optional<std::string> htmlURL(std::string_view body) {
    auto doc = json_read::parseObject(body);
    if (!doc) return std::nullopt;
    const std::string* address = json_read::string(*doc, "html_url");
    if (!address) return std::nullopt;
    auto parsed = url::parse(*address);
    if (!parsed || parsed->scheme.empty()) return std::nullopt;
    return *address;
}

}  // namespace

// what() reads, for example, "GitHub API error 404: Not Found" for a server message of "Not
// Found", while message() keeps only the server's part.
GitHubAPIError::GitHubAPIError(long status, std::string message)
    : Error("GitHub API error " + std::to_string(status) + ": " + message), status_(status), message_(std::move(message)) {}

bool isValidOwnerName(std::string_view name) {
    // Length and end hyphens are settled before the loop, so "-a" or a 40-character name fails
    // here.
    if (name.empty() || name.size() > 39 || name.front() == '-' || name.back() == '-') return false;
    char previous = 0;
    for (char c : name) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '-') return false;
        // previous starts as 0, which is never '-', so only a hyphen right after another is
        // refused: "a-b" passes and "a--b" fails.
        if (c == '-' && previous == '-') return false;
        previous = c;
    }
    return true;
}

bool isValidRepositoryName(std::string_view name) {
    // "." and ".." are refused only as whole names; dots elsewhere pass, as in "my.site".
    if (name.empty() || name.size() > 100 || name == "." || name == "..") return false;
    for (char c : name) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '.' && c != '-' && c != '_') return false;
    }
    return true;
}

GitHubAPI::GitHubAPI(std::string token, std::string apiBase, http::Transport transport)
    : token_(std::move(token)), apiBase_(std::move(apiBase)), transport_(std::move(transport)) {}

std::string GitHubAPI::repositoryPath(const std::string& owner, const std::string& repo) {
    // Thrown before any request, so a name carrying "/" or "?" never reaches the URL path.
    if (!isValidOwnerName(owner)) throw GitHubRequestError("Not a valid GitHub account name: \"" + owner + "\"");
    if (!isValidRepositoryName(repo)) throw GitHubRequestError("Not a valid GitHub repository name: \"" + repo + "\"");
    return "repos/" + owner + "/" + repo;
}

http::Request gitHubRequest(const std::string& base, const std::string& path, std::string_view what) {
    const auto parsed = url::parse(base);
    const std::string scheme = parsed ? text::asciiLower(parsed->scheme) : std::string();
    // The scheme is compared lower-cased, so "HTTPS" passes. The address also needs an authority
    // with a non-empty host.
    if (!parsed || !parsed->authority || parsed->host().empty() || (scheme != "https" && scheme != "http")) {
        throw GitHubRequestError("The GitHub address is not an http(s) address: " + base);
    }
    http::Request request;
    if (scheme == "http") {
        // Plain http only to this machine (a test or a local stand-in for GitHub).
        if (!isLoopbackHost(parsed->host())) {
            throw GitHubRequestError("The " + std::string(what) + " was not sent: " + parsed->host() +
                                     " is addressed over plain http. Use an https address.");
        }
        request.localNetworkOnly = true;
    }
    request.url = base + "/" + path;
    request.timeoutSeconds = 60;
    // Each request times out after 60 seconds. Redirects are capped at zero, which keeps the
    // request, and the token that send adds to it, on the address checked above.
    request.maxRedirects = 0;
    return request;
}

http::Response GitHubAPI::send(const std::string& method, const std::string& path, const std::string* body) const {
    // The address check runs on every call, so a bad apiBase fails with GitHubRequestError at the
    // first request, not at construction.
    http::Request request = gitHubRequest(apiBase_, path, "GitHub token");
    request.method = method;
    // The header list is replaced, not appended to. The token travels only here, as a Bearer
    // credential.
    request.headers = {{"Authorization", "Bearer " + token_},
                       {"Accept", "application/vnd.github+json"},
                       {"X-GitHub-Api-Version", "2022-11-28"},
                       {"User-Agent", "Welmora"}};
    // Only POST calls pass a body. GET calls pass nullptr and carry neither a body nor a
    // Content-Type.
    if (body) {
        request.headers.push_back({"Content-Type", "application/json"});
        request.body = *body;
    }
    return transport_(request);
}

GitHubAPIError GitHubAPI::error(const http::Response& response) const {
    // Uses GitHub's JSON "message" when there is one, with the token scrubbed. Otherwise, for
    // example for an empty 500 reply, the text is "unexpected status 500".
    if (auto doc = json_read::parseObject(response.body)) {
        if (const std::string* message = json_read::string(*doc, "message")) {
            return GitHubAPIError(response.status, withoutToken(*message, token_));
        }
    }
    return GitHubAPIError(response.status, "unexpected status " + std::to_string(response.status));
}

std::string GitHubAPI::authenticatedLogin() const {
    const auto response = send("GET", "user", nullptr);
    if (response.status != 200) throw error(response);
    if (auto doc = json_read::parseObject(response.body)) {
        if (const std::string* login = json_read::string(*doc, "login")) return *login;
    }
    // A 200 reply without a string "login" is still an error, reported with status 200.
    throw GitHubAPIError(200, "no login in /user response");
}

bool GitHubAPI::repositoryExists(const std::string& owner, const std::string& repo) const {
    // repositoryPath can throw GitHubRequestError before anything is sent.
    const auto response = send("GET", repositoryPath(owner, repo), nullptr);
    if (response.status == 200) return true;
    // Only 404 means absent. Any other status, such as 401 or 403, throws rather than being read
    // as missing.
    if (response.status == 404) return false;
    throw error(response);
}

void GitHubAPI::createRepository(const std::string& name, bool isPrivate,
                                 const std::optional<std::string>& description) const {
    if (!isValidRepositoryName(name)) throw GitHubRequestError("Not a valid GitHub repository name: \"" + name + "\"");
    // auto_init false leaves the new repository without a commit. The POST goes to user/repos, so
    // the repository belongs to the token's account.
    json body = {{"name", name}, {"private", isPrivate}, {"auto_init", false}};
    if (description) body["description"] = *description;
    const std::string encoded = body.dump();
    const auto response = send("POST", "user/repos", &encoded);
    // Only 201 counts as created; any other status throws.
    if (response.status != 201) throw error(response);
}

std::optional<std::string> GitHubAPI::enablePages(const std::string& owner, const std::string& repo,
                                                  const std::string& branch, const std::string& path) const {
    const json body = {{"source", {{"branch", branch}, {"path", path}}}};
    const std::string encoded = body.dump();
    const auto response = send("POST", repositoryPath(owner, repo) + "/pages", &encoded);
    // Both 201 and 202 count as accepted. When the body lacks a usable address, a second request
    // reads it back.
    if (response.status == 201 || response.status == 202) {
        if (auto address = htmlURL(response.body)) return address;
        return pagesSite(owner, repo);
    }
    // A 409 reply is answered by reading the existing site's address instead of failing.
    if (response.status == 409) return pagesSite(owner, repo);
    throw error(response);
}

std::optional<std::string> GitHubAPI::pagesSite(const std::string& owner, const std::string& repo) const {
    const auto response = send("GET", repositoryPath(owner, repo) + "/pages", nullptr);
    // Even a 200 reply can yield nothing, when its body has no usable "html_url".
    if (response.status == 200) return htmlURL(response.body);
    if (response.status == 404) return std::nullopt;
    throw error(response);
}

}  // namespace welmora::publish
