#pragma once
// "welmora deploy [vault] (--repo owner/name [--token T] | --remote URL) [--branch B]
// [--message M] [--base-url U] [--contact E] [--private] [--all]": builds the vault's site into a
// private staging folder and pushes it to a GitHub repository's Pages branch or to any git
// remote. Nothing is read from or written to the window's publish settings.
#include "cli/cli.hpp"
#include "kit/support/environment.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace welmora::WelmoraCLI {

struct DeployOptions {
    std::filesystem::path vault;           // absolute: the subject, else the working directory
    std::optional<std::string> repo;       // "--repo"
    std::optional<std::string> token;      // "--token", else $GITHUB_TOKEN when set (even empty)
    std::optional<std::string> remote;     // "--remote"; ignored when a repository is given
    std::string branch = "gh-pages";
    std::string message = "Publish from Welmora";
    std::optional<std::string> baseURL;    // "--base-url", else the repository's Pages address
    std::optional<std::string> contact;
    bool makePublic = true;                // false with "--private"
    bool all = false;
};

// UsageError on an unknown option, on "--repo" without a token ("deploy: --repo needs --token or
// $GITHUB_TOKEN") and when neither "--repo" nor "--remote" is given ("deploy: specify --repo
// owner/repo (or --remote URL)").
DeployOptions readDeployOptions(const Arguments& args, const Environment& environment);
DeployOptions parseDeployOptions(const Arguments& args);

// Builds and pushes; "Deployed N pages to ..." and 0, or "deploy failed: <reason>" and 1. The
// staging folder is removed on every outcome, also when SIGINT or SIGTERM ends the deploy.
int runDeploy(const DeployOptions& options);

// The GitHub Pages address of "owner/name" (empty pieces ignored): "https://owner.github.io"
// for the owner's user site, else "https://owner.github.io/name"; nothing unless the text has
// exactly two pieces.
std::optional<std::string> pagesBaseURL(const std::string& repo);

}  // namespace welmora::WelmoraCLI
