/*
 * Runs the publish command and builds the setup it shares with deploy. parsePublishOptions checks
 * the options and fills in the paths. siteBuildOptions gathers the site name, flags, home folder
 * and the AI planner from makePlanner. runPublish builds the site under a stop token tied to
 * termination signals, then prints the counts, the left-out references and any leftover of the
 * previous site.
 */
#include "cli/publish_command.hpp"

#include "cli/termination_signals.hpp"
#include "kit/ai/llm_config.hpp"
#include "kit/publish/site_builder.hpp"
#include "kit/support/environment.hpp"
#include "kit/vault/vault.hpp"

#include <cstdio>
#include <stop_token>

namespace fs = std::filesystem;

namespace welmora::WelmoraCLI {

namespace {

constexpr const char* kPublishUsage = "usage: welmora publish [vault] [--out dir] [--base-url U] [--contact E] [--all]";

// Keeps the path as given when fs::absolute fails and normalises either result lexically:
// "/work/out/../site" becomes "/work/site".
fs::path absolute(const fs::path& path) {
    std::error_code ec;
    fs::path result = fs::absolute(path, ec);
    return (ec ? path : result).lexically_normal();
}

}  // namespace

PublishOptions parsePublishOptions(const Arguments& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // These options take a value, so the next argument is skipped; a value that starts with a
        // dash is not mistaken for an unknown option.
        if (arg == "--out" || arg == "--base-url" || arg == "--contact") {
            ++i;
        } else if (arg.starts_with("-") && arg != "--all") {
            throw UsageError(kPublishUsage);
        }
    }
    PublishOptions options;
    options.vault = subjectFolder(args);
    std::optional<std::string> out = flag(args, "--out");
    options.output = out ? absolute(*out) : options.vault / "_site";
    options.baseURL = flag(args, "--base-url");
    options.contact = flag(args, "--contact");
    options.all = hasSwitch(args, "--all");
    return options;
}

EnhancePlanHook makePlanner(const fs::path& vaultRoot) {
    const LLMConfig& config = LLMConfig::standard();
    std::shared_ptr<const LLMProvider> provider;
    try {
        provider = config.makeProvider();
    } catch (const LLMConfigError&) {
        provider.reset();
    }
    // A configuration error and a missing provider both leave the build without AI planning rather
    // than failing it.
    if (!provider) return {};
    // The planner uses the vault root and the selected provider's model; its callback only prints
    // each planning failure to standard error.
    return EnhancePlanner::cachingPlanner(vaultRoot, provider, config.model(config.selectedProvider()), [](const std::exception& error) {
        printError(std::string("enhance: AI planning failed (") + error.what() + "); used deterministic structuring\n");
    });
}

SiteBuildOptions siteBuildOptions(const fs::path& vault, bool all, const std::optional<std::string>& baseURL,
                                  const std::optional<std::string>& contact) {
    SiteBuildOptions build;
    build.siteName = vault.filename().string();
    build.publishAll = all;
    build.baseURL = baseURL;
    build.contactEmail = contact;
    build.plan = makePlanner(vault);
    // An unset HOME gives an empty string.
    build.home = processEnvironment()("HOME").value_or("");
    return build;
}

void reportLeftOut(std::string_view command, const SiteBuildResult& result) {
    for (const LeftOutSource& left : result.leftOut) {
        printError(std::string(command) + ": " + left.note + ": left out \"" + left.source + "\": " + left.reason + "\n");
    }
}

int runPublish(const PublishOptions& options) {
    std::error_code ec;
    if (!fs::is_directory(options.vault, ec)) {
        // An empty site for a folder that is not there would pass for a vault with nothing published.
        printError("publish failed: no folder at " + options.vault.string() + "\n");
        return exitFailure;
    }
    SiteBuildOptions build = siteBuildOptions(options.vault, options.all, options.baseURL, options.contact);
    // Ctrl-C, Ctrl-\, a termination request or a hang-up stops the build before it replaces the
    // previous site; the build then removes what it wrote and the command fails.
    std::stop_source stop;
    build.stop = stop.get_token();
    // The handler only calls request_stop; stop and signals are locals, so both last through the
    // whole build below.
    TerminationSignals signals([&] { stop.request_stop(); });
    try {
        SiteBuildResult result;
        runBlocking([&] {
            Vault vault(options.vault);
            // The Vault is made inside the blocking call; any exception from the build reaches the
            // catch below and gives exit status 1.
            result = SiteBuilder::build(vault, options.output, build, ResourceBundle(Resources::bundleFolder()));
        });
        std::printf("Published %zu notes (%zu images) to %s\n", result.pageCount, result.imageCount, result.outputURL.c_str());
        // Standard output is flushed before the left-out lines and the warning go to standard
        // error, so the summary is printed first.
        std::fflush(stdout);
        reportLeftOut("publish", result);
        // A previous site that could not be removed still counts as success; only a warning says
        // where what is left of it lies.
        if (result.leftover) {
            printError("publish: warning: the previous site could not be removed (" + result.leftoverReason +
                       "); what is left of it is in " + result.leftover->string() + "\n");
        }
        return exitSuccess;
    } catch (const std::exception& error) {
        printError(std::string("publish failed: ") + error.what() + "\n");
        return exitFailure;
    }
}

}  // namespace welmora::WelmoraCLI
