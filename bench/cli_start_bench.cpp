// Starting the command line: `welmora` run as a whole process, beside `cmark-gfm`, the plain
// Markdown-to-HTML program, on the same input. Each pair runs in turn (welmora, cmark-gfm,
// welmora, ...) so a drift of the machine's speed touches both; the figures are medians.
//   - `welmora --dump` of one typical note against `cmark-gfm` (GFM extensions) on that note;
//   - `welmora lint` of a 10-note vault against `cmark-gfm --version`;
//   - `welmora --help` against `cmark-gfm --version`.
#include "support/child_process.hpp"
#include "support/figures.hpp"
#include "support/scratch_folder.hpp"
#include "support/vault_generator.hpp"

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using welmora::median;

namespace fs = std::filesystem;

constexpr int kRounds = 20;
constexpr double kDumpGoal = 6.0;

struct Run {
    double wallMs = 0;
    double cpuMs = 0;
};

Run timeOnce(const fs::path& program, const std::vector<std::string>& args, const fs::path& scratch) {
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = welmora::spawnChild(program, args, {}, scratch / "out", scratch / "err");
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const auto end = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 1)) {
        std::fprintf(stderr, "cli_start_bench: %s failed (status %d)\n", program.c_str(), status);
        std::exit(1);
    }
    auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return {std::chrono::duration<double, std::milli>(end - start).count(), ms(usage.ru_utime) + ms(usage.ru_stime)};
}

struct Pair {
    double aWall, bWall, aCpu, bCpu, ratio;
};

// A and B in turn, one warm-up each, then kRounds pairs; the ratio is the median of the pairs'.
Pair compare(const fs::path& a, const std::vector<std::string>& aArgs, const fs::path& b,
             const std::vector<std::string>& bArgs, const fs::path& scratch) {
    timeOnce(a, aArgs, scratch);
    timeOnce(b, bArgs, scratch);
    std::vector<double> aw, bw, ac, bc, ratios;
    for (int i = 0; i < kRounds; ++i) {
        const Run ra = timeOnce(a, aArgs, scratch);
        const Run rb = timeOnce(b, bArgs, scratch);
        aw.push_back(ra.wallMs);
        bw.push_back(rb.wallMs);
        ac.push_back(ra.cpuMs);
        bc.push_back(rb.cpuMs);
        ratios.push_back(ra.wallMs / rb.wallMs);
    }
    return {median(aw), median(bw), median(ac), median(bc), median(ratios)};
}

void print(const char* what, const char* peer, const Pair& p, std::optional<double> goal) {
    std::printf("%-34s %7.1f ms wall %7.1f ms cpu | %-26s %6.1f ms wall %6.1f ms cpu | %5.1fx", what, p.aWall,
                p.aCpu, peer, p.bWall, p.bCpu, p.ratio);
    if (goal) std::printf(" (goal <= %.0fx)", *goal);
    std::printf("\n");
}

// A note as people write them: headings, paragraphs with emphasis and links (wikilinks too),
// lists and a task list, a table, a quote and a fenced code block; about 4 KB.
std::string typicalNote() {
    std::string text = "---\ntags: [project, planning]\n---\n# Project plan\n\n";
    for (int section = 1; section <= 4; ++section) {
        text += "## Part " + std::to_string(section) + "\n\n";
        text += "This part covers the *first* steps and links to [[Meeting notes]] and to "
                "[the handbook](https://example.org/handbook). It is **important** to keep "
                "`the build` green while we work on it. #planning\n\n";
        text += "- one item with a [[Link " + std::to_string(section) + "]]\n- another item\n  - nested item\n\n";
        text += "- [ ] open task\n- [x] done task\n\n";
        text += "| Name | Owner | Due |\n|---|---|---|\n| Draft | Ana | May |\n| Review | Ben | June |\n\n";
        text += "> A quote that someone said in a meeting, kept for later.\n\n";
        text += "```cpp\nint main() {\n    return 0;\n}\n```\n\n";
    }
    return text;
}

}  // namespace

int main() {
    using namespace welmora;
    // cmark-gfm's own program, built from the same pinned copy as the parser.
    const fs::path cmark = WELMORA_CMARK_GFM_EXE;
    ScratchFolder scratch("welmora-cli-start-bench");
    const fs::path note = scratch.path() / "note.md";
    std::ofstream(note) << typicalNote();
    const fs::path vault = scratch.path() / "vault";
    generateVault(vault, 10, 7);
    const fs::path welmora = WELMORA_EXE;

    std::printf("whole processes, median of %d pairs run in turn; ratio = welmora / cmark-gfm\n", kRounds);
    print("welmora --dump note.md", "cmark-gfm (GFM) note.md",
          compare(welmora, {"--dump", note.string()}, cmark,
                  {"-e", "table", "-e", "strikethrough", "-e", "autolink", "-e", "tasklist", note.string()},
                  scratch.path()),
          kDumpGoal);
    print("welmora lint (10 notes)", "cmark-gfm --version",
          compare(welmora, {"lint", vault.string()}, cmark, {"--version"}, scratch.path()), std::nullopt);
    print("welmora --help", "cmark-gfm --version",
          compare(welmora, {"--help"}, cmark, {"--version"}, scratch.path()), std::nullopt);
    return 0;
}
