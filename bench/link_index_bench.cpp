// A note that is an index of a big vault: 100,000 lines "- [[Note N]]" (1.7 MB), the densest
// shape of markup a note commonly takes; then one paragraph that is a single line of 72,000
// wikilinks (1 MB), whose inline parse makes five text nodes a link. `welmora --dump` of each
// beside the `cmark-gfm` program (built from the pinned copy the parser comes from, with the same
// extensions and smart punctuation) as whole processes, and with `--baseline WELMORA` another
// build's `welmora` (say, the build before a change) too. Each round runs every program once, the
// order turning a place each round, so that a drift of the machine's speed touches all of them;
// the figures are medians (and bests) of wall time, processor time (user and system) and peak
// memory, and the median of the rounds' ratios to cmark-gfm. Goal: `welmora --dump` within 1.2
// times cmark-gfm.
#include "support/baseline_argument.hpp"
#include "support/child_process.hpp"
#include "support/figures.hpp"
#include "support/machine_load.hpp"
#include "support/scratch_folder.hpp"

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

using welmora::median;

namespace fs = std::filesystem;

constexpr int kRounds = 11;
constexpr int kLinks = 100000;
constexpr int kParagraphLinks = 72000;
constexpr double kGoal = 1.2;

struct Run {
    double wall = 0;  // seconds
    double cpu = 0;   // seconds, user and system
    double peakMB = 0;
};

struct Program {
    std::string name;
    fs::path path;
    std::vector<std::string> arguments;
    std::vector<Run> runs;
};

Run runOnce(const Program& program, const fs::path& output, const fs::path& errors) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = welmora::spawnChild(program.path, program.arguments, {}, output, errors);
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "link_index_bench: %s failed (status %d)\n", program.name.c_str(), status);
        std::exit(1);
    }
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return {wall, seconds(usage.ru_utime) + seconds(usage.ru_stime), static_cast<double>(usage.ru_maxrss) / 1024.0};
}

template <typename Field>
std::vector<double> column(const std::vector<Run>& runs, Field field) {
    std::vector<double> out;
    for (const Run& run : runs) out.push_back(run.*field);
    return out;
}

std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Times every program on `note` and prints the figures.
void measure(const std::vector<Program>& given, const fs::path& note, const std::string& description, const fs::path& scratch,
             bool baseline) {
    std::vector<Program> programs = given;
    for (Program& program : programs) program.arguments.push_back(note.string());
    const std::size_t peer = programs.size() - 1;
    std::printf("%s (%.1f MB): whole processes, %d rounds, each program once a round in turn\n", description.c_str(),
                static_cast<double>(fs::file_size(note)) / 1e6, kRounds);

    // The pages the two builds write, compared once, untimed.
    const fs::path errors = scratch / "errors";
    if (baseline) {
        runOnce(programs[0], scratch / "ours.html", errors);
        runOnce(programs[1], scratch / "baseline.html", errors);
        const bool same = slurp(scratch / "ours.html") == slurp(scratch / "baseline.html");
        std::printf("pages of this build and the baseline: %s\n", same ? "identical" : "DIFFERENT");
        fs::remove(scratch / "ours.html");
        fs::remove(scratch / "baseline.html");
    }

    for (Program& program : programs) runOnce(program, "/dev/null", errors);  // warm the page cache
    for (int round = 0; round < kRounds; ++round) {
        for (std::size_t k = 0; k < programs.size(); ++k) {
            Program& program = programs[(k + static_cast<std::size_t>(round)) % programs.size()];
            program.runs.push_back(runOnce(program, "/dev/null", errors));
        }
    }

    std::printf("  %-16s %9s %9s %9s %9s %9s  %s\n", "program", "wall", "best", "cpu", "best", "peak",
                "/ cmark-gfm: wall, cpu (medians of the rounds' ratios)");
    for (std::size_t k = 0; k < programs.size(); ++k) {
        const Program& program = programs[k];
        std::vector<double> ratios;
        std::vector<double> cpuRatios;
        for (int round = 0; round < kRounds; ++round) {
            ratios.push_back(program.runs[round].wall / programs[peer].runs[round].wall);
            cpuRatios.push_back(program.runs[round].cpu / programs[peer].runs[round].cpu);
        }
        const std::vector<double> walls = column(program.runs, &Run::wall);
        const std::vector<double> cpus = column(program.runs, &Run::cpu);
        std::printf("  %-16s %7.3f s %7.3f s %7.3f s %7.3f s %6.1f MB", program.name.c_str(), median(walls),
                    *std::min_element(walls.begin(), walls.end()), median(cpus), *std::min_element(cpus.begin(), cpus.end()),
                    median(column(program.runs, &Run::peakMB)));
        if (k != peer) {
            const double ratio = median(ratios);
            std::printf("  %5.2fx %5.2fx", ratio, median(cpuRatios));
            if (k == 0) std::printf(" (goal <= %.1fx: %s)", kGoal, ratio <= kGoal ? "ok" : "OVER");
        }
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<fs::path> baseline = welmora::baselineArgument(argc, argv, "link_index_bench");
    welmora::ScratchFolder scratch("welmora-link-index-bench");
    const fs::path list = scratch.path() / "index.md";
    {
        std::ofstream out(list, std::ios::binary);
        for (int i = 1; i <= kLinks; ++i) out << "- [[Note " << i << "]]\n";
    }
    const fs::path paragraph = scratch.path() / "paragraph.md";
    {
        std::ofstream out(paragraph, std::ios::binary);
        for (int i = 1; i <= kParagraphLinks; ++i) out << (i > 1 ? " " : "") << "[[Note " << i << "]]";
        out << "\n";
    }

    std::vector<Program> programs;
    programs.push_back({"welmora --dump", WELMORA_EXE, {"--dump"}, {}});
    if (baseline) programs.push_back({"baseline --dump", *baseline, {"--dump"}, {}});
    programs.push_back({"cmark-gfm", WELMORA_CMARK_GFM_EXE, {"--smart", "-e", "table", "-e", "strikethrough", "-e", "tasklist"}, {}});

    std::printf("machine load average: %s\n", welmora::loadAverage().c_str());
    measure(programs, list, "a note of " + std::to_string(kLinks) + " wikilinks in a list", scratch.path(), baseline.has_value());
    std::printf("machine load average: %s\n", welmora::loadAverage().c_str());
    measure(programs, paragraph, "one paragraph, one line, of " + std::to_string(kParagraphLinks) + " wikilinks", scratch.path(),
            baseline.has_value());
    std::printf("machine load average: %s\n", welmora::loadAverage().c_str());
    return 0;
}
