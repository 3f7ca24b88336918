/*
 * Turns the ingest command line into options and runs the web ingest. parseIngestOptions requires
 * a subject that parses as a URL with a scheme and settles the vault folder. runIngest checks for
 * pandoc, runs WebIngest::ingest through runBlocking, and prints where the note went.
 */
#include "cli/ingest_command.hpp"

#include "kit/ingest/web_ingest.hpp"
#include "kit/support/url.hpp"

#include <exception>
#include <iostream>

namespace welmora::WelmoraCLI {

IngestOptions parseIngestOptions(const Arguments& args) {
    auto address = subject(args);
    auto parsed = address ? url::parse(*address) : std::nullopt;
    if (!parsed || parsed->scheme.empty()) throw UsageError("usage: welmora ingest <url> [--vault dir]");
    IngestOptions options;
    options.url = *address;
    if (auto given = flag(args, "--vault"))
        options.vault = std::filesystem::absolute(*given);
    else
        options.vault = std::filesystem::current_path();
    return options;
}

int runIngest(const IngestOptions& options) {
    // Checked before anything runs, so a missing pandoc gets its own message rather than passing
    // for an ingest failure.
    if (!WebIngest::pandocAvailable()) {
        std::cerr << WebIngest::WebIngestError::pandocNotFound().what() << "\n";
        return exitFailure;
    }
    WebIngest::Result result;
    try {
        runBlocking([&] { result = WebIngest::ingest(options.url, options.vault); });
    } catch (const std::exception& e) {
        std::cerr << "ingest failed: " << e.what() << "\n";
        return exitFailure;
    }
    std::cout << "Ingested " << options.url << " \xE2\x86\x92 " << result.notePath << " (" << result.imageCount
              << " images)\n";
    return exitSuccess;
}

}  // namespace welmora::WelmoraCLI
