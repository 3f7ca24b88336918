#pragma once
// Pushes a finished folder (normally a built site) to one branch of a git remote. Every deploy
// publishes a fresh history of exactly one commit and force-pushes it, so the remote branch holds
// the current folder and nothing else. The only outside program is /usr/bin/git.
//
// A token for an HTTPS remote never appears in git's arguments: git receives it through its
// environment as an Authorization header, and git's error text is scrubbed of it.
#include "kit/support/error.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace welmora::GitDeployer {

struct Result {
    std::string branch;  // the branch that was pushed
    std::string commit;  // the full hash of the pushed commit, trimmed
};

class DeployError : public Error {
public:
    enum class Kind {
        git,            // a git step exited with a non-zero status
        gitNotFound,    // /usr/bin/git is missing or not executable
        invalidBranch,  // the branch name is not one git accepts, or could be read as an option
        invalidRemote,  // the remote is empty or could be read as an option
    };

    static DeployError git(std::string command, std::string message);
    static DeployError gitNotFound();
    static DeployError invalidBranch(std::string_view branch);
    static DeployError invalidRemote();

    Kind kind() const { return kind_; }
    // For `git`: the subcommand ("init", "add", "commit", "push", "rev-parse") and git's
    // standard error.
    const std::string& command() const { return command_; }
    const std::string& message() const { return message_; }

private:
    DeployError(Kind kind, std::string description, std::string command, std::string message);
    Kind kind_;
    std::string command_;
    std::string message_;
};

// Whether `branch` is a branch name git accepts (the rules of git check-ref-format --branch)
// that cannot be taken for a command-line option.
bool isValidBranchName(std::string_view branch);

// Publishes the entries of `siteDir` (hidden ones included) plus an empty ".nojekyll" as one
// commit on `branch` of `remote`, replacing the branch's history. `token`, when given, is sent to
// an HTTPS remote as the password of "x-access-token". Throws DeployError, IOError for file
// system failures, and process::ProcessError when git cannot be started. The working folder in
// the temporary folder is private to the user and removed on every path. A request on `stop`
// kills the running git and ends the deploy with a DeployError. `pushing` is called when the
// commit is made and the push begins; the push is the last step. A push whose connection
// stalls (under a byte a second for a minute; git's GIT_HTTP_LOW_SPEED_LIMIT and
// GIT_HTTP_LOW_SPEED_TIME change either) fails rather than waiting for it.
Result deploy(const std::filesystem::path& siteDir, const std::string& remote, const std::string& branch,
              const std::string& message, const std::optional<std::string>& token = std::nullopt,
              std::stop_token stop = {}, const std::function<void()>& pushing = {});

}  // namespace welmora::GitDeployer
