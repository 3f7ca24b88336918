#include "kit/publish/github_publisher.hpp"

#include "kit/publish/git_deployer.hpp"
#include "kit/support/service_addresses.hpp"

namespace welmora::GitHubPublisher {

RepositoryName splitRepository(std::string_view repo) {
    std::string_view rest = repo;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    const std::size_t slash = rest.find('/');
    std::string_view first = rest.substr(0, slash);
    std::string_view second = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (!first.empty() && !second.empty()) return {std::string(first), std::string(second)};
    if (!first.empty()) return {std::nullopt, std::string(first)};
    return {std::nullopt, std::string(repo)};
}

namespace {

// The push address of owner/name on the GitHub web site: the same scheme rules as the REST
// client (https, or plain http to this machine), and only names GitHub allows in the path.
std::string pushRemote(std::string webBase, const std::string& owner, const std::string& name) {
    if (!publish::isValidOwnerName(owner)) {
        throw publish::GitHubRequestError("Not a valid GitHub account name: \"" + owner + "\"");
    }
    if (!publish::isValidRepositoryName(name)) {
        throw publish::GitHubRequestError("Not a valid GitHub repository name: \"" + name + "\"");
    }
    while (!webBase.empty() && webBase.back() == '/') webBase.pop_back();
    return publish::gitHubRequest(webBase, owner + "/" + name + ".git", "GitHub token").url;
}

}  // namespace

namespace {

std::string afterThePush(const Result& pushed, const std::string& failure, PagesStep step) {
    const std::string repository = pushed.owner + "/" + pushed.repo;
    std::string text = "the site was pushed to " + repository + "@" + pushed.branch + " (" + pushed.commit.substr(0, 7) + "), but ";
    switch (step) {
        case PagesStep::failed:
            return text + "switching GitHub Pages on failed: " + failure;
        case PagesStep::stoppedBefore:
            return text + "GitHub Pages was not switched on: " + failure;
        case PagesStep::stoppedDuring:
            return text + "the deploy was interrupted while GitHub was switching Pages on for " + repository +
                   "; Pages may have been switched on";
    }
    return text + failure;
}

}  // namespace

PushedError::PushedError(Result pushed, std::string failure, PagesStep step)
    : Error(afterThePush(pushed, failure, step)), pushed_(std::move(pushed)), failure_(std::move(failure)), step_(step) {}

std::string interruptedWhileCreating(const std::string& repository, bool makePublic) {
    return "interrupted while GitHub was creating the " + std::string(makePublic ? "public" : "private") + " repository " +
           repository + "; it may have been created";
}

Result publish(const std::filesystem::path& siteDir, const std::string& repo, const std::string& branch,
               const std::string& token, bool makePublic, const std::string& message,
               const publish::GitHubAPI* api, const Environment& environment, std::stop_token stop,
               const Progress& progress) {
    // A branch git would refuse must not cost a repository creation first.
    if (!GitDeployer::isValidBranchName(branch)) throw GitDeployer::DeployError::invalidBranch(branch);

    std::optional<publish::GitHubAPI> ownClient;
    if (api == nullptr) {
        ownClient.emplace(token, services::address(services::githubAPI, environment));
        api = &*ownClient;
    }
    // Nothing more changes on GitHub once a stop was asked for.
    auto beforeCall = [&stop] {
        if (stop.stop_requested()) throw Interrupted();
    };

    RepositoryName pieces = splitRepository(repo);
    std::string owner;
    if (pieces.owner) {
        owner = *pieces.owner;
    } else {
        beforeCall();
        owner = api->authenticatedLogin();
    }
    const std::string& name = pieces.name;
    // Checked before anything changes on GitHub: a name or web address the push could not use.
    const std::string remote = pushRemote(services::address(services::githubWeb, environment), owner, name);
    beforeCall();
    if (!api->repositoryExists(owner, name)) {
        beforeCall();
        if (progress.creating) progress.creating(owner + "/" + name);
        api->createRepository(name, !makePublic, std::string(repositoryDescription));
    }

    beforeCall();
    GitDeployer::Result pushed = GitDeployer::deploy(siteDir, remote, branch, message, token, stop, progress.pushing);
    Result result{owner, name, branch, pushed.commit, std::nullopt};
    if (progress.pushed) progress.pushed(result);
    // The site is on the branch: what fails from here on says so.
    if (stop.stop_requested()) throw PushedError(result, "interrupted", PagesStep::stoppedBefore);
    try {
        result.pagesURL = api->enablePages(owner, name, branch, "/");
    } catch (const std::exception& error) {
        // Stopped here, the request to switch Pages on may have gone out (its answer may have
        // been read back when the stop came).
        if (stop.stop_requested()) throw PushedError(result, "interrupted", PagesStep::stoppedDuring);
        throw PushedError(result, error.what(), PagesStep::failed);
    }
    return result;
}

}  // namespace welmora::GitHubPublisher
