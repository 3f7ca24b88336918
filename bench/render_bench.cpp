// Renders every note of a generated 10,000-note vault with MarkdownRenderer::render, single-
// threaded and on all cores, and compares with Debian's cmark-gfm program rendering the same
// files in the same run.
#include "kit/markdown/markdown_renderer.hpp"
#include "kit/support/files.hpp"
#include "kit/support/parallel.hpp"
#include "kit/support/process.hpp"
#include "support/scratch_folder.hpp"
#include "support/timed_run.hpp"
#include "support/vault_generator.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t noteCount = 10000;
constexpr std::uint32_t seed = 42;
constexpr int rounds = 3;  // best of three for each side

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
    auto cmark = welmora::process::findInPath("cmark-gfm");
    if (!cmark) {
        std::fputs("render_bench: cmark-gfm is not installed (apt-get install cmark-gfm)\n", stderr);
        return 1;
    }

    welmora::ScratchFolder scratch("welmora-render-bench");
    const fs::path vault = scratch.path() / "vault";
    welmora::generateVault(vault, noteCount, seed);

    std::vector<fs::path> paths;
    std::vector<std::string> texts;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < noteCount; ++i) {
        paths.push_back(vault / welmora::generatedNotePath(i, noteCount));
        texts.push_back(welmora::files::readFile(paths.back()));
        bytes += texts.back().size();
    }

    // The peer: one cmark-gfm process over all the files (it renders them as one document),
    // so process start-up is paid once; its HTML goes to /dev/null.
    std::vector<std::string> arguments = {"--smart", "-e", "table", "-e", "strikethrough", "-e", "tasklist"};
    for (const auto& path : paths) arguments.push_back(path.string());
    double peer = 1e300;
    for (int round = 0; round < rounds; ++round) {
        double elapsed = welmora::timedRun(*cmark, arguments);
        if (elapsed < 0) {
            std::fputs("render_bench: cmark-gfm failed\n", stderr);
            return 1;
        }
        peer = std::min(peer, elapsed);
    }

    double single = 1e300;
    std::size_t htmlBytes = 0;
    for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        std::size_t total = 0;
        for (const auto& text : texts) total += welmora::MarkdownRenderer::render(text).bodyHTML.size();
        single = std::min(single, seconds(Clock::now() - start));
        htmlBytes = total;
    }

    double parallel = 1e300;
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::size_t> sizes(texts.size());
        auto start = Clock::now();
        welmora::parallelFor(texts.size(), [&](std::size_t i) {
            sizes[i] = welmora::MarkdownRenderer::render(texts[i]).bodyHTML.size();
        });
        parallel = std::min(parallel, seconds(Clock::now() - start));
    }

    std::printf("render: %zu notes, %.1f MB of Markdown, %.1f MB of HTML\n", noteCount, bytes / 1e6, htmlBytes / 1e6);
    std::printf("  MarkdownRenderer::render, one thread   %8.3f s\n", single);
    std::printf("  cmark-gfm --smart -e table -e strikethrough -e tasklist   %8.3f s\n", peer);
    std::printf("  ratio (welmora / cmark-gfm)            %8.2f   (goal <= 1.30) %s\n", single / peer,
                single / peer <= 1.3 ? "ok" : "OVER");
    std::printf("  MarkdownRenderer::render, %zu threads  %8.3f s\n", welmora::parallelWidth(), parallel);
    return 0;
}
