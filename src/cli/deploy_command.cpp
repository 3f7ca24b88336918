#include "cli/deploy_command.hpp"

#include "cli/publish_command.hpp"
#include "cli/termination_signals.hpp"
#include "kit/publish/git_deployer.hpp"
#include "kit/publish/github_publisher.hpp"
#include "kit/publish/site_builder.hpp"
#include "kit/publish/staging_folder.hpp"
#include "kit/support/service_addresses.hpp"
#include "kit/support/text.hpp"
#include "kit/vault/vault.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace fs = std::filesystem;

namespace welmora::WelmoraCLI {

namespace {

constexpr const char* kUsage =
    "usage: welmora deploy [vault] (--repo owner/name [--token T] | --remote URL) [--branch B] [--message M] "
    "[--base-url U] [--contact E] [--private] [--all]";

void printError(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

std::string shortCommit(const std::string& commit) { return commit.substr(0, 7); }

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
            throw UsageError(kUsage);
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
    const SiteBuildOptions build = siteBuildOptions(options.vault, options.all, options.baseURL, options.contact);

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
    // Ctrl-C or a termination request still removes the staging folder.
    const fs::path stagingPath = staging->path();
    TerminationSignals signals([stagingPath] {
        std::error_code removeError;
        fs::remove_all(stagingPath, removeError);
        static const char message[] = "deploy failed: interrupted\n";
        std::fwrite(message, 1, sizeof message - 1, stderr);
        std::fflush(stderr);
        std::_Exit(exitFailure);
    });

    int status = exitSuccess;
    try {
        runBlocking([&] {
            Vault vault(options.vault);
            const SiteBuildResult site =
                SiteBuilder::build(vault, staging->site(), build, ResourceBundle(Resources::bundleFolder()));
            std::string report;
            if (options.repo && options.token) {
                const GitHubPublisher::Result published = GitHubPublisher::publish(
                    staging->site(), *options.repo, options.branch, *options.token, options.makePublic, options.message);
                report = "Deployed " + std::to_string(site.pageCount) + " pages to " + published.owner + "/" +
                         published.repo + "@" + published.branch + " (" + shortCommit(published.commit) + ")";
                if (published.pagesURL) report += "\n  Live: " + *published.pagesURL;
            } else {
                const GitDeployer::Result pushed =
                    GitDeployer::deploy(staging->site(), *options.remote, options.branch, options.message);
                report = "Deployed " + std::to_string(site.pageCount) + " pages to " + options.branch + " (" +
                         shortCommit(pushed.commit) + ")";
            }
            std::printf("%s\n", report.c_str());
        });
    } catch (const std::exception& error) {
        printError(std::string("deploy failed: ") + error.what() + "\n");
        status = exitFailure;
    }
    staging.reset();
    return status;
}

}  // namespace welmora::WelmoraCLI
