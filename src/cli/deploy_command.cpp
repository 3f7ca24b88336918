#include "cli/deploy_command.hpp"

#include "cli/publish_command.hpp"
#include "cli/termination_signals.hpp"
#include "kit/publish/git_deployer.hpp"
#include "kit/publish/github_client.hpp"
#include "kit/publish/github_publisher.hpp"
#include "kit/publish/site_builder.hpp"
#include "kit/publish/staging_folder.hpp"
#include "kit/support/scope_exit.hpp"
#include "kit/support/service_addresses.hpp"
#include "kit/support/text.hpp"
#include "kit/vault/vault.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace welmora::WelmoraCLI {

namespace {

constexpr const char* kDeployUsage =
    "usage: welmora deploy [vault] (--repo owner/name [--token T] | --remote URL) [--branch B] [--message M] "
    "[--base-url U] [--contact E] [--private] [--all]";

std::string shortCommit(const std::string& commit) { return commit.substr(0, 7); }

constexpr std::string_view kInterrupted = "deploy failed: interrupted\n";

// How long an interrupted step may take to end (the site build finishes the notes in hand, git's
// group gets two seconds to go after SIGTERM) before the process ends without waiting for it
// any longer.
constexpr std::chrono::seconds kStepEndsWithin{10};

// What a deploy ended by a signal says: the push went through (and whether Pages may have been
// switched on, when a REST call was under way), the repository was being created, or plain
// "interrupted".
std::string interruptedWords(const std::optional<GitHubPublisher::Result>& pushed, const std::optional<std::string>& creating,
                             bool calling, bool makePublic) {
    using GitHubPublisher::PagesStep;
    if (pushed) {
        const PagesStep step = calling ? PagesStep::stoppedDuring : PagesStep::stoppedBefore;
        return GitHubPublisher::PushedError(*pushed, "interrupted", step).what();
    }
    if (calling && creating) return GitHubPublisher::interruptedWhileCreating(*creating, makePublic);
    return "interrupted";
}

// Where a deploy stands, as the signal handler needs to know it: whether a REST call is under
// way, the repository being created and the push that went through; and whether the deploy has
// ended, which the handler waits for.
class DeployPhase {
public:
    // Every REST call through `transport`: none once `stop` was asked for; one under way is
    // known to the handler.
    http::Transport guarded(http::Transport transport, const std::stop_source& stop) {
        return [this, stop, transport = std::move(transport)](const http::Request& request) {
            {
                std::lock_guard lock(mutex_);
                if (stop.stop_requested()) throw GitHubPublisher::Interrupted();
                calling_ = true;
            }
            const ScopeExit done([this] {
                std::lock_guard lock(mutex_);
                calling_ = false;
            });
            return transport(request);
        };
    }

    void creating(const std::string& repository) {
        std::lock_guard lock(mutex_);
        creating_ = repository;
    }

    void pushed(const GitHubPublisher::Result& result) {
        std::lock_guard lock(mutex_);
        pushed_ = result;
    }

    // The signal handler: asks every step to stop and waits for the deploy to end. Should it not
    // end in time, or a REST call be under way, the staging folder goes, the process says what
    // the deploy may have done and ends at once.
    void interrupt(std::stop_source& stop, const fs::path& stagingPath, bool makePublic) {
        std::unique_lock lock(mutex_);
        stop.request_stop();
        if (!calling_ && ended_.wait_for(lock, kStepEndsWithin, [&] { return finished_; })) return;
        if (finished_) return;
        std::error_code removeError;
        fs::remove_all(stagingPath, removeError);
        const std::string said = "deploy failed: " + interruptedWords(pushed_, creating_, calling_, makePublic) + "\n";
        std::fwrite(said.data(), 1, said.size(), stderr);
        std::fflush(stderr);
        std::_Exit(exitFailure);
    }

    // The deploy has ended: the handler no longer ends the process.
    void finish() {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        ended_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    bool finished_ = false;
    bool calling_ = false;  // a REST call is under way
    std::optional<std::string> creating_;  // the repository the next REST call creates, or created
    std::optional<GitHubPublisher::Result> pushed_;
};

// The push goes over the network and may take long: said on the terminal.
void sayPushing(const std::string& where) {
    const std::string line = "Pushing the site to " + where + "\u2026\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// Builds the site into the staging folder and pushes it, through the REST API (`rest`) or to a
// plain remote; returns what the deploy did, to be printed.
std::string buildAndPush(const DeployOptions& options, const SiteBuildOptions& build, const StagingFolder& staging,
                         DeployPhase& phase, const http::Transport& rest, std::stop_token stop) {
    Vault vault(options.vault);
    const SiteBuildResult site = SiteBuilder::build(vault, staging.site(), build, ResourceBundle(Resources::bundleFolder()));
    reportLeftOut("deploy", site);
    std::string report;
    if (options.repo && options.token) {
        const publish::GitHubAPI api(*options.token, services::address(services::githubAPI, processEnvironment()), rest);
        GitHubPublisher::Progress progress;
        progress.creating = [&](const std::string& repository) { phase.creating(repository); };
        progress.pushing = [&] { sayPushing(*options.repo + "@" + options.branch); };
        progress.pushed = [&](const GitHubPublisher::Result& result) { phase.pushed(result); };
        const GitHubPublisher::Result published =
            GitHubPublisher::publish(staging.site(), *options.repo, options.branch, *options.token, options.makePublic,
                                     options.message, &api, processEnvironment(), stop, progress);
        report = "Deployed " + std::to_string(site.pageCount) + " pages to " + published.owner + "/" + published.repo +
                 "@" + published.branch + " (" + shortCommit(published.commit) + ")";
        if (published.pagesURL) report += "\n  Live: " + *published.pagesURL;
    } else {
        // The remote's address may hold a password: the branch names the push.
        const GitDeployer::Result pushedBranch = GitDeployer::deploy(staging.site(), *options.remote, options.branch,
                                                                     options.message, std::nullopt, stop,
                                                                     [&] { sayPushing(options.branch); });
        report = "Deployed " + std::to_string(site.pageCount) + " pages to " + options.branch + " (" +
                 shortCommit(pushedBranch.commit) + ")";
    }
    return report;
}

}  // namespace

std::optional<std::string> pagesBaseURL(const std::string& repo) {
    const std::vector<std::string_view> parts = text::splitNonEmpty(repo, '/');
    if (parts.size() != 2) return std::nullopt;
    const std::string host = text::asciiLower(parts[0]) + "." + std::string(services::githubPagesDomain);
    if (text::asciiLower(parts[1]) == host) return "https://" + host;
    return "https://" + host + "/" + std::string(parts[1]);
}

DeployOptions readDeployOptions(const Arguments& args, const Environment& environment) {
    static const std::vector<std::string> valueOptions = {"--repo", "--token", "--remote", "--branch",
                                                          "--message", "--base-url", "--contact"};
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (std::find(valueOptions.begin(), valueOptions.end(), arg) != valueOptions.end()) {
            ++i;
        } else if (arg.starts_with("-") && arg != "--private" && arg != "--all") {
            throw UsageError(kDeployUsage);
        }
    }
    DeployOptions options;
    options.vault = subjectFolder(args);
    options.branch = flag(args, "--branch").value_or("gh-pages");
    options.message = flag(args, "--message").value_or("Publish from Welmora");
    options.token = flag(args, "--token");
    if (!options.token && environment) options.token = environment("GITHUB_TOKEN");
    options.repo = flag(args, "--repo");
    options.remote = flag(args, "--remote");
    options.baseURL = flag(args, "--base-url");
    if (!options.baseURL && options.repo) options.baseURL = pagesBaseURL(*options.repo);
    options.contact = flag(args, "--contact");
    if (options.repo && !options.token) throw UsageError("deploy: --repo needs --token or $GITHUB_TOKEN");
    if (!options.repo && !options.remote) throw UsageError("deploy: specify --repo owner/repo (or --remote URL)");
    options.makePublic = !hasSwitch(args, "--private");
    options.all = hasSwitch(args, "--all");
    return options;
}

DeployOptions parseDeployOptions(const Arguments& args) { return readDeployOptions(args, processEnvironment()); }

int runDeploy(const DeployOptions& options) {
    std::error_code ec;
    if (!fs::is_directory(options.vault, ec)) {
        printError("deploy failed: no folder at " + options.vault.string() + "\n");
        return exitFailure;
    }
    SiteBuildOptions build = siteBuildOptions(options.vault, options.all, options.baseURL, options.contact);

    std::optional<StagingFolder> staging;
    try {
        staging.emplace();
    } catch (const std::exception& error) {
        printError(std::string("deploy failed: ") + error.what() + "\n");
        return exitFailure;
    }
    // Git's working copy and its temporary files go inside the staging folder as well. Set
    // before any thread of the deploy starts.
    ::setenv("TMPDIR", staging->path().c_str(), 1);

    // Ctrl-C, Ctrl-\, a termination request or a hang-up (a closed terminal, a dropped
    // session) is a stop request for every step: the site build ends as publish's does, no REST
    // call goes out after it, and git runs in a process group of its own (which the terminal's
    // signals do not reach) that the request ends (SIGTERM, SIGKILL after a grace). The deploy
    // then fails and the staging folder goes once nothing writes into it any more. A REST call
    // already under way cannot be cut short: the process ends at once instead of waiting for
    // its answer, since nothing but the call runs then, and says what the call may have done.
    std::stop_source stop;
    build.stop = stop.get_token();
    DeployPhase phase;
    TerminationSignals signals([&, stagingPath = staging->path()] { phase.interrupt(stop, stagingPath, options.makePublic); });
    const http::Transport rest = phase.guarded(http::curlTransport(), stop);

    int status = exitSuccess;
    try {
        runBlocking([&] {
            const std::string report = buildAndPush(options, build, *staging, phase, rest, stop.get_token());
            std::printf("%s\n", report.c_str());
        });
    } catch (const GitHubPublisher::PushedError& error) {
        // The site is on the branch: said with its commit, and what failed after the push.
        printError(std::string("deploy failed: ") + error.what() + "\n");
        status = exitFailure;
    } catch (const std::exception& error) {
        // A step ended by the stop request fails as it reports it; the reason is the interruption.
        if (stop.stop_requested()) {
            std::fwrite(kInterrupted.data(), 1, kInterrupted.size(), stderr);
        } else {
            printError(std::string("deploy failed: ") + error.what() + "\n");
        }
        status = exitFailure;
    }
    phase.finish();
    staging.reset();
    return status;
}

}  // namespace welmora::WelmoraCLI
