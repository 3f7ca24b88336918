#pragma once
// Turns a built site folder into a live GitHub Pages site in one call: works out the owner,
// creates the repository when it is missing, force-pushes the folder as one commit, switches
// Pages on for the branch and reports the Pages address. It holds no state and never retries
// or undoes a step: the first failure ends the publish and reaches the caller unchanged.
//
// The token goes to the REST client's Authorization header and to git's environment (never
// into the remote's address, a git argument or an error text).
#include "kit/publish/github_client.hpp"
#include "kit/support/environment.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace welmora::GitHubPublisher {

struct Result {
    std::string owner;                    // the account that owns the repository
    std::string repo;                     // the repository name, without the owner
    std::string branch;                   // the branch as requested
    std::string commit;                   // the pushed commit's hash
    std::optional<std::string> pagesURL;  // the Pages address as GitHub reported it
};

// How switching Pages on ended after the push.
enum class PagesStep {
    failed,          // GitHub refused it, or no answer came
    stoppedBefore,   // stopped before the request went out: Pages is as it was
    stoppedDuring,   // stopped while the request was under way: GitHub may have switched Pages on
};

// A publish whose push went through and whose later step failed or was stopped: the site is on
// the branch (`pushed`, without a Pages address), and what() says so, with the commit, and what
// happened after it ("the site was pushed to sample/blog@gh-pages (1a2b3c4), but switching GitHub
// Pages on failed: GitHub API error 422: ...", "..., but GitHub Pages was not switched on:
// interrupted", "..., but the deploy was interrupted while GitHub was switching Pages on for
// sample/blog; Pages may have been switched on").
class PushedError : public Error {
public:
    // `failure`: the later step's error text (for `failed`), else "interrupted".
    PushedError(Result pushed, std::string failure, PagesStep step);
    const Result& pushed() const { return pushed_; }
    const std::string& failure() const { return failure_; }
    PagesStep step() const { return step_; }
    bool interrupted() const { return step_ != PagesStep::failed; }

private:
    Result pushed_;
    std::string failure_;
    PagesStep step_;
};

// The publish was stopped (a request on its stop token) before its push began: nothing was
// pushed, and no REST call went out after the request.
class Interrupted : public Error {
public:
    Interrupted() : Error("interrupted") {}
};

// What a publish tells its caller as it goes, on the publishing thread.
struct Progress {
    // The repository "owner/name" is about to be created: the next REST call creates it, and a
    // stop that cuts that call short leaves it maybe made.
    std::function<void(const std::string& repository)> creating;
    std::function<void()> pushing;                    // every REST call before the push is done
    std::function<void(const Result& pushed)> pushed;  // the push went through
};

// What a deploy stopped while GitHub was creating the repository says: "interrupted while GitHub
// was creating the public repository sample/blog; it may have been created".
std::string interruptedWhileCreating(const std::string& repository, bool makePublic);

// The description of a repository the publisher creates.
inline constexpr std::string_view repositoryDescription = "Published with Welmora 🌿";

// "owner/name" cut at its first "/" into at most two non-empty pieces (leading slashes skipped;
// the second piece keeps any further slashes). Two pieces give the owner and the name; otherwise
// there is no owner and the name is the single piece, or the text itself when there is none.
struct RepositoryName {
    std::optional<std::string> owner;
    std::string name;
};
RepositoryName splitRepository(std::string_view repo);

// Publishes `siteDir` to `branch` of `repo` ("owner/name", or a bare name of the token's
// account). Without `api` the REST client is made from `token`, the GitHub API address of
// `environment` and the default transport; with one, the REST calls use that client's token and
// the push still uses `token`. The push goes to the repository on the GitHub web address of
// `environment`. A repository created here is public exactly when `makePublic` is true.
//
// A request on `stop` is looked at before every REST call and ends the push under way: no call
// goes out once it is made (a call already under way is answered first). A stop that ends the
// switching on of Pages is a PushedError saying Pages may have been switched on, as the request
// may have gone out.
//
// Throws GitHubAPIError or GitHubRequestError (REST calls, names that may not reach a request),
// http::TransportError, GitDeployer::DeployError (also for a branch name refused before any
// REST call, and for a push ended by a request on `stop`), Interrupted (a stop before the push)
// and IOError; once the push went through, a later failure or stop is a PushedError.
Result publish(const std::filesystem::path& siteDir, const std::string& repo, const std::string& branch,
               const std::string& token, bool makePublic, const std::string& message,
               const publish::GitHubAPI* api = nullptr, const Environment& environment = processEnvironment(),
               std::stop_token stop = {}, const Progress& progress = {});

}  // namespace welmora::GitHubPublisher
