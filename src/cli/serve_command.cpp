#include "cli/serve_command.hpp"

#include "cli/termination_signals.hpp"
#include "kit/support/descriptor_limit.hpp"
#include "kit/support/environment.hpp"
#include "kit/support_secrets/secrets.hpp"
#include "server/api_keys.hpp"
#include "server/http_server.hpp"
#include "server/rest_router.hpp"
#include "server/static_files.hpp"
#include "server/vault_service.hpp"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace welmora::WelmoraCLI {

namespace {

constexpr std::int64_t kDefaultPort = 51234;
constexpr std::int64_t kDefaultSitePort = 8000;

// A server runs for long and now and then answers something big (a note of tens of megabytes):
// the memory that took, once freed, goes back to the system. Left to itself, the allocator raises
// how much it lets lie free at the top of each thread's heap as big blocks come and go, up to
// 64 MB a heap, and malloc_trim never trims a thread's heap from the top. A fixed limit also
// keeps blocks from 128 KB up mapped on their own, as the allocator starts out.
void keepFreedMemoryHandedBack() {
#ifdef __GLIBC__
    ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
#endif
}

// Serves on 127.0.0.1 until SIGINT, SIGTERM, SIGHUP or SIGQUIT (0), or reports why it cannot (1).
int runUntilSignalled(HTTPHandler handler, std::int64_t port, HTTPServerOptions options) {
    if (port < 0 || port > 65535) {
        printError("server stopped: " + std::to_string(port) + " is not a TCP port\n");
        return exitFailure;
    }
    // A server holds a descriptor per connection: the usual soft limit would let a few hundred
    // held connections shut everyone else out.
    raiseDescriptorLimit();
    WelmoraHTTPServer server;
    TerminationSignals signals([&server] { server.stop(); });
    try {
        server.start(std::move(handler), "127.0.0.1", static_cast<int>(port), std::move(options));
    } catch (const HTTPServerError& error) {
        printError(std::string("server stopped: ") + error.what() + "\n");
        return exitFailure;
    }
    if (signals.received()) server.stop();  // a signal that came while the listener was opening
    server.wait();
    if (signals.received()) return exitSuccess;
    printError("server stopped: the listener closed unexpectedly\n");
    return exitFailure;
}

}  // namespace

ServeOptions parseServeOptions(const Arguments& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--port") {
            ++i;  // its value, whatever it is
        } else if (args[i].starts_with("-")) {
            throw UsageError("usage: welmora serve [vault] [--port N]");
        }
    }
    return {.vault = subjectFolder(args), .port = portFlag(args).value_or(kDefaultPort)};
}

int runServe(const ServeOptions& options) {
    keepFreedMemoryHandedBack();
    std::error_code missing;
    if (!std::filesystem::is_directory(options.vault, missing)) {
        // Serving a folder that is not there would hand agents an empty vault, and their writes
        // would make it.
        printError("serve failed: no folder at " + options.vault.string() + "\n");
        return exitFailure;
    }
    // The vault is read and indexed before anything is printed: from the indexes an earlier run
    // kept in the cache folder where they still hold, and kept there again when serving ends.
    auto service = std::make_shared<VaultService>(options.vault, nullptr, VaultService::Indexing::atOnce,
                                                  IndexCache::folderFor(options.vault));
    // Moves an earlier run left between their rename and their link rewrites were finished (and
    // records of them that could not be read were kept aside).
    for (const std::string& message : service->interruptedMoveMessages()) printError(message + "\n");
    APIKeyManager keys(std::make_shared<SecretServiceStore>(), processEnvironment());
    if (keys.storedKeyUnreadable()) {
        printError("welmora: the agent key could not be read from the keyring" +
                   (keys.keyringProblem().empty() ? std::string() : " (" + keys.keyringProblem() + ")") +
                   "; the key below lasts until the server stops, and the saved one is left as it is\n");
    }
    Router router = WelmoraRouterBuilder::make(service, keys.authenticator());
    // Raised before the banner, which tells a waiting client the server is ready, rather than
    // a moment after it.
    raiseDescriptorLimit();

    std::string banner = "Welmora serving " + options.vault.string() + "\n  REST: http://127.0.0.1:" + std::to_string(options.port) +
                         "/api/v1\n  API key: " + keys.token();
    if (keys.isEphemeral()) banner += " (ephemeral \u2014 not saved)";
    printError(banner + "\n");

    return runUntilSignalled(WelmoraRouterBuilder::handler(router), options.port, WelmoraRouterBuilder::serverOptions(router));
}

ServeSiteOptions parseServeSiteOptions(const Arguments& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--port") {
            ++i;
        } else if (args[i].starts_with("-")) {
            throw UsageError("usage: welmora serve-site [folder] [--port N]");
        }
    }
    std::error_code ec;
    std::string folder = subject(args).value_or(std::filesystem::current_path(ec).string());
    return {.folder = std::move(folder), .port = portFlag(args).value_or(kDefaultSitePort)};
}

int runServeSite(const ServeSiteOptions& options) {
    keepFreedMemoryHandedBack();
    printError("Serving " + options.folder + " at http://127.0.0.1:" + std::to_string(options.port) + "\n");
    // Started before the first publish: said once, and the folder is served when it appears.
    std::error_code missing;
    if (!std::filesystem::is_directory(options.folder, missing)) {
        printError("No folder at " + options.folder + " yet: its pages are served once it is there\n");
    }
    return runUntilSignalled(StaticFiles::handler(options.folder), options.port, StaticFiles::serverOptions());
}

}  // namespace welmora::WelmoraCLI
