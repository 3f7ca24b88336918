#pragma once
// "welmora publish [vault] [--out dir] [--base-url U] [--contact E] [--all]": builds the vault's
// static site into a folder.
#include "cli/cli.hpp"
#include "kit/ai/enhance_planner.hpp"
#include "kit/publish/site_builder.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace welmora::WelmoraCLI {

struct PublishOptions {
    std::filesystem::path vault;   // absolute: the subject, else the working directory
    std::filesystem::path output;  // absolute: "--out", else the vault's "_site" folder
    std::optional<std::string> baseURL;
    std::optional<std::string> contact;
    bool all = false;
};

// UsageError on an unknown option.
PublishOptions parsePublishOptions(const Arguments& args);

// "Published N notes (M images) to <folder>" and 0, or "publish failed: <reason>" and 1.
int runPublish(const PublishOptions& options);

// The enhance hook of a build: the caching planner over the configured AI provider, its failures
// reported on standard error per note; nothing when no provider is configured.
EnhancePlanHook makePlanner(const std::filesystem::path& vaultRoot);

// What publish and deploy hand the site builder: the vault folder's name as the site name, the
// options, the planner and the home folder (which the builder refuses as its output).
SiteBuildOptions siteBuildOptions(const std::filesystem::path& vault, bool all, const std::optional<std::string>& baseURL,
                                  const std::optional<std::string>& contact);

// Says on standard error which references of the notes a build left as written and why, one
// line each: "<command>: <note>: left out \"<reference>\": <reason>".
void reportLeftOut(std::string_view command, const SiteBuildResult& result);

}  // namespace welmora::WelmoraCLI
