#include "cli/ingest_command.hpp"

#include "kit/ingest/web_ingest.hpp"
#include "kit/support/url.hpp"

#include <exception>
#include <filesystem>
#include <iostream>

namespace welmora::WelmoraCLI {

int runIngest(const Arguments& args) {
    auto address = subject(args);
    auto parsed = address ? url::parse(*address) : std::nullopt;
    if (!parsed || parsed->scheme.empty()) {
        std::cerr << "usage: welmora ingest <url> [--vault dir]\n";
        return exitUsage;
    }
    if (!WebIngest::pandocAvailable()) {
        std::cerr << WebIngest::WebIngestError::pandocNotFound().what() << "\n";
        return exitFailure;
    }
    std::filesystem::path vault = std::filesystem::current_path();
    if (auto given = flag(args, "--vault")) vault = std::filesystem::absolute(*given);

    WebIngest::Result result;
    try {
        runBlocking([&] { result = WebIngest::ingest(*address, vault); });
    } catch (const std::exception& e) {
        std::cerr << "ingest failed: " << e.what() << "\n";
        return exitFailure;
    }
    std::cout << "Ingested " << *address << " \xE2\x86\x92 " << result.notePath << " (" << result.imageCount
              << " images)\n";
    return exitSuccess;
}

}  // namespace welmora::WelmoraCLI
