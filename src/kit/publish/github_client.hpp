#pragma once
// The small GitHub REST client that publishing needs: the token's account, whether a repository
// exists, creating one, turning on Pages and reading the Pages address. One request per call
// (turning on Pages may make a second), no retries. The token goes only into the Authorization
// header: never into a URL, an error text or a log.
#include "kit/support/error.hpp"
#include "kit/support_http/http.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace welmora::publish {

// A reply whose status the call does not accept, or a success reply that lacks what the call
// needs: "GitHub API error <status>: <message>".
class GitHubAPIError : public Error {
public:
    GitHubAPIError(long status, std::string message);
    long status() const { return status_; }
    const std::string& message() const { return message_; }

private:
    long status_;
    std::string message_;
};

// An API address the client refuses to send the token to, or an owner or repository name that
// may not be placed into a request path.
class GitHubRequestError : public Error {
public:
    using Error::Error;
};

// GitHub's rules for account names: 1-39 ASCII letters, digits and single hyphens, not starting
// or ending with a hyphen.
bool isValidOwnerName(std::string_view name);
// GitHub's rules for repository names: 1-100 ASCII letters, digits, ".", "-" and "_", and not
// "." or "..".
bool isValidRepositoryName(std::string_view name);

// A request to `base` + "/" + `path`, or GitHubRequestError when `base` is no http(s) address with
// a host, or is plain http to anything but this machine (`what` names what was not sent).
// Plain http requests are also held to local peers by the transport.
http::Request gitHubRequest(const std::string& base, const std::string& path, std::string_view what);

class GitHubAPI {
public:
    // `apiBase` is the API's scheme and host (https; plain http only for this machine).
    GitHubAPI(std::string token, std::string apiBase, http::Transport transport = http::curlTransport());

    // The login name of the token's account.
    std::string authenticatedLogin() const;
    // True on 200, false on 404.
    bool repositoryExists(const std::string& owner, const std::string& repo) const;
    // Creates a repository of the token's account, without an initial commit.
    void createRepository(const std::string& name, bool isPrivate,
                          const std::optional<std::string>& description = std::nullopt) const;
    // Turns on Pages for `branch` and `path`; the site's address, read back when the reply
    // lacks it or the site already exists.
    std::optional<std::string> enablePages(const std::string& owner, const std::string& repo,
                                           const std::string& branch, const std::string& path) const;
    // The Pages site's address, or nothing when the repository has none.
    std::optional<std::string> pagesSite(const std::string& owner, const std::string& repo) const;

    const std::string& apiBase() const { return apiBase_; }

private:
    http::Response send(const std::string& method, const std::string& path, const std::string* body) const;
    GitHubAPIError error(const http::Response& response) const;
    static std::string repositoryPath(const std::string& owner, const std::string& repo);

    std::string token_;
    std::string apiBase_;
    http::Transport transport_;
};

}  // namespace welmora::publish
