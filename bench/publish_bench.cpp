// The static site of a generated 10,000-note vault: `welmora publish --all` (the real program, as
// a child, with its phase times) against Hugo building the same notes in the same run, in a
// scratch site of our own (minimal layouts, a tags taxonomy, no theme, nothing remote allowed).
// Each side runs 3 times, the two taking turns, into a fresh output folder: the best and median
// wall times and the largest peak resident size (ru_maxrss from wait4) of each, and their ratios
// against the goals (half Hugo's time and memory); first, with WELMORA_BENCH_BEFORE, the same
// vault beside the build before a change. Then a vault of 2,000 notes with 4,000
// distinct tags, whose final step (tag pages, listing, site-wide files) must stay under a second,
// and, with WELMORA_BENCH_LARGE=1, 100,000 notes, whose time and memory must stay within 11 times
// the 10,000 notes' figures.
//
//   --baseline WELMORA  another build's `welmora` (say, the build before a change) publishes the
//                       generated vault too, taking turns with ours (5 runs each): the read phase
//                       (reading the published notes and their tags), the whole build and the
//                       peak memory beside each other.
#include "kit/support/process.hpp"
#include "support/baseline_argument.hpp"
#include "support/machine_load.hpp"
#include "support/child_process.hpp"
#include "support/figures.hpp"
#include "support/scratch_folder.hpp"
#include "support/vault_generator.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kNotes = 10000;
constexpr std::uint32_t kSeed = 20261213;
constexpr int kRounds = 3;
constexpr std::size_t kTagNotes = 2000;
constexpr std::size_t kTags = 4000;
constexpr std::size_t kLargeNotes = 100000;
constexpr const char* kLargeVariable = "WELMORA_BENCH_LARGE";
constexpr const char* kBeforeVariable = "WELMORA_BENCH_BEFORE";

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "publish_bench: %s\n", message.c_str());
    std::exit(1);
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) fail("cannot write " + path.string());
}

struct ChildRun {
    double seconds = 0;
    long peakKB = 0;  // the child's peak resident size
    std::string errorOutput;
};

// Runs `program` to its end with standard output and error going to files of `logs` (read back
// on failure); `extraEnvironment` is added to ours. Times the child from spawn to exit and takes
// its peak memory from its own resource usage, so the benchmark's memory does not count.
ChildRun runChild(const fs::path& program, const std::vector<std::string>& arguments,
                  const std::vector<std::string>& extraEnvironment, const fs::path& logs) {
    const fs::path out = logs.string() + ".out";
    const fs::path err = logs.string() + ".err";
    int status = 0;
    rusage usage{};
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = welmora::spawnChild(program, arguments, extraEnvironment, out, err);
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    ChildRun run{seconds, usage.ru_maxrss, readFile(err)};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail(program.filename().string() + " failed:\n" + readFile(out) + run.errorOutput);
    return run;
}

std::size_t htmlFiles(const fs::path& root) {
    std::size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file() && entry.path().extension() == ".html") ++count;
    return count;
}

// A Hugo site of its own around the vault's notes: the notes copied into content/ as they are,
// the images into static/, three small layouts and a configuration that allows no program to be
// started and no address to be fetched. RSS is off, as the published site has none.
void makeHugoSite(const fs::path& vault, const fs::path& site) {
    writeFile(site / "hugo.toml",
              "baseURL = \"http://127.0.0.1/\"\n"
              "title = \"bench\"\n"
              "languageCode = \"en\"\n"
              "disableKinds = [\"RSS\"]\n"
              "enableGitInfo = false\n"
              "[taxonomies]\n  tag = \"tags\"\n"
              "[security]\n  enableInlineShortcodes = false\n"
              "  [security.exec]\n    allow = [\"none\"]\n"
              "  [security.http]\n    urls = [\"none\"]\n    methods = [\"none\"]\n");
    writeFile(site / "layouts/_default/baseof.html",
              "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>{{ .Title }}</title></head>\n"
              "<body>{{ block \"main\" . }}{{ end }}</body></html>\n");
    writeFile(site / "layouts/_default/single.html",
              "{{ define \"main\" }}<article><h1>{{ .Title }}</h1>{{ .Content }}\n"
              "<ul>{{ range .GetTerms \"tags\" }}<li><a href=\"{{ .RelPermalink }}\">{{ .LinkTitle }}</a></li>{{ end }}</ul>"
              "</article>{{ end }}\n");
    // The home page lists every note, as the published site's listing does; sections, the tag
    // list and each tag list their own pages.
    writeFile(site / "layouts/_default/list.html",
              "{{ define \"main\" }}<h1>{{ .Title }}</h1>\n"
              "<ul>{{ range (cond .IsHome site.RegularPages .Pages) }}<li><a href=\"{{ .RelPermalink }}\">{{ .LinkTitle }}</a></li>"
              "{{ end }}</ul>{{ end }}\n");
    for (const auto& entry : fs::recursive_directory_iterator(vault)) {
        if (!entry.is_regular_file()) continue;
        const fs::path relative = fs::relative(entry.path(), vault);
        const fs::path target = (entry.path().extension() == ".md" ? site / "content" : site / "static") / relative;
        fs::create_directories(target.parent_path());
        fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing);
    }
}

// The runs of one side: wall times and the largest peak resident size.
struct Side {
    std::vector<double> seconds;
    long peakKB = 0;
    std::string bestErrorOutput;  // the phase times of the fastest run

    void add(const ChildRun& run) {
        if (seconds.empty() || run.seconds < best()) bestErrorOutput = run.errorOutput;
        seconds.push_back(run.seconds);
        peakKB = std::max(peakKB, run.peakKB);
    }
    double best() const { return *std::min_element(seconds.begin(), seconds.end()); }
    double median() const {
        std::vector<double> sorted = seconds;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }
};

double mb(long kb) { return static_cast<double>(kb) / 1024.0; }

const char* verdict(bool met) { return met ? "met" : "NOT MET"; }

// The seconds of one phase from a run's WELMORA_PROFILE lines ("PROFILE <label...> = 1.23s").
double phaseSeconds(const std::string& errorOutput, std::string_view label) {
    std::istringstream lines(errorOutput);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("PROFILE ") || line.find(label) == std::string::npos) continue;
        const std::size_t equals = line.rfind("= ");
        if (equals != std::string::npos) return std::strtod(line.c_str() + equals + 2, nullptr);
    }
    fail("no \"" + std::string(label) + "\" phase in:\n" + errorOutput);
}

void printPhases(const std::string& errorOutput) {
    std::istringstream phases(errorOutput);
    for (std::string line; std::getline(phases, line);)
        if (line.starts_with("PROFILE ")) std::printf("    %s\n", line.c_str());
}

// Runs `welmora publish <vault> --out <out> --all` with its phase times, into a fresh folder
// (`program`: another build's welmora instead of this build's).
ChildRun publishOnce(const fs::path& vault, const fs::path& out, const std::vector<std::string>& environment,
                     const fs::path& logs, const fs::path& program = WELMORA_EXE) {
    fs::remove_all(out);
    std::vector<std::string> withProfile = environment;
    withProfile.push_back("WELMORA_PROFILE=1");
    return runChild(program, {"publish", vault.string(), "--out", out.string(), "--all"}, withProfile, logs);
}

// This build and another taking turns on the same vault: the read phase, the whole build and the
// peak memory of each.
void compareWithBaseline(const fs::path& baseline, const fs::path& vault, const fs::path& out, const std::vector<std::string>& environment,
                         const fs::path& logs) {
    constexpr int kTurns = 5;
    std::vector<double> ourRead, theirRead, ourWhole, theirWhole;
    long ourPeak = 0, theirPeak = 0;
    for (int turn = 0; turn < kTurns; ++turn) {
        // Who goes first changes every turn.
        for (int side = 0; side < 2; ++side) {
            const bool ours = (side == 0) == (turn % 2 == 0);
            const ChildRun run = publishOnce(vault, out, environment, logs / (ours ? "ours" : "baseline"), ours ? fs::path(WELMORA_EXE) : baseline);
            (ours ? ourRead : theirRead).push_back(phaseSeconds(run.errorOutput, "read+parse docs"));
            (ours ? ourWhole : theirWhole).push_back(run.seconds);
            long& peak = ours ? ourPeak : theirPeak;
            peak = std::max(peak, run.peakKB);
        }
    }
    std::printf("beside the baseline %s, %d runs each, taking turns (load average now %s)\n", baseline.c_str(), kTurns,
                welmora::loadAverage().c_str());
    std::printf("  %-28s %12s %12s %8s\n", "median", "this build", "baseline", "ratio");
    std::printf("  %-28s %11.3fs %11.3fs %8.2f\n", "read phase", welmora::median(ourRead), welmora::median(theirRead),
                welmora::median(ourRead) / welmora::median(theirRead));
    std::printf("  %-28s %11.3fs %11.3fs %8.2f\n", "whole build", welmora::median(ourWhole), welmora::median(theirWhole),
                welmora::median(ourWhole) / welmora::median(theirWhole));
    std::printf("  %-28s %10.1fMB %10.1fMB %8.2f\n", "peak memory (largest)", mb(ourPeak), mb(theirPeak),
                static_cast<double>(ourPeak) / static_cast<double>(std::max(theirPeak, 1L)));
}

// Gives the notes of a generated vault `tagCount` distinct tags between them in place of their
// own: one parent tag ("g12") for every nine tags nested below it ("g12/s123"), each tag on at
// least one note, every note carrying two tags of its own and two drawn from all of them.
void retagVault(const fs::path& vault, std::size_t tagCount) {
    std::vector<fs::path> notes;
    for (const auto& entry : fs::recursive_directory_iterator(vault))
        if (entry.is_regular_file() && entry.path().extension() == ".md") notes.push_back(entry.path());
    std::sort(notes.begin(), notes.end());
    auto tagName = [](std::size_t n) {
        const std::string group = "g" + std::to_string(n / 10);
        return n % 10 == 0 ? group : group + "/s" + std::to_string(n);
    };
    std::uint32_t state = kSeed;
    auto draw = [&] {
        state = state * 1664525u + 1013904223u;
        return static_cast<std::size_t>(state >> 8) % tagCount;
    };
    for (std::size_t k = 0; k < notes.size(); ++k) {
        std::string text = readFile(notes[k]);
        const std::size_t begin = text.find("\ntags: [");
        if (begin == std::string::npos) fail("no tags line in " + notes[k].string());
        const std::size_t end = text.find('\n', begin + 1);
        std::string tags = "\ntags: [";
        for (std::size_t n : {(2 * k) % tagCount, (2 * k + 1) % tagCount, draw(), draw()}) {
            if (tags.back() != '[') tags += ", ";
            tags += tagName(n);
        }
        text.replace(begin, end - begin, tags + "]");
        writeFile(notes[k], text);
    }
    if (2 * notes.size() < tagCount) fail("too few notes for the tags");
}

// With WELMORA_BENCH_BEFORE naming another build's `welmora` (the build before a change, made
// in a folder of its own), both publish the generated vault in turns, `kRounds` times each:
// their best times and largest peak memory side by side, with the load average before and after.
void compareWithBuildBefore(const fs::path& before, const fs::path& scratch, const std::vector<std::string>& environment) {
    const fs::path vault = scratch / "before-vault";
    welmora::generateVault(vault, kNotes, kSeed);
    const fs::path out = scratch / "before-out";
    Side earlier, current;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::string> withProfile = environment;
        withProfile.push_back("WELMORA_PROFILE=1");
        const std::vector<std::string> arguments = {"publish", vault.string(), "--out", out.string(), "--all"};
        fs::remove_all(out);
        earlier.add(runChild(before, arguments, withProfile, scratch / "before"));
        current.add(publishOnce(vault, out, environment, scratch / "current"));
    }
    fs::remove_all(out);
    fs::remove_all(vault);
    std::printf("%zu generated notes, this build beside %s, %d runs each, taking turns\n", kNotes, before.c_str(), kRounds);
    std::printf("  %-34s %9s %9s %14s\n", "", "best s", "median s", "peak memory MB");
    std::printf("  %-34s %9.3f %9.3f %14.1f\n", "the build before", earlier.best(), earlier.median(), mb(earlier.peakKB));
    std::printf("  %-34s %9.3f %9.3f %14.1f\n", "this build", current.best(), current.median(), mb(current.peakKB));
    std::printf("  this build / the build before: time %.2f, peak memory %.2f\n", current.best() / earlier.best(),
                static_cast<double>(current.peakKB) / static_cast<double>(std::max(earlier.peakKB, 1L)));
    std::printf("  load average after: %s\n", welmora::loadAverage().c_str());
}

}  // namespace

int main(int argc, char** argv) {
    using namespace welmora;
    const std::optional<fs::path> baseline = baselineArgument(argc, argv, "publish_bench");
    ScratchFolder scratch("welmora-publish-bench");
    // HOME points into the scratch folder, so neither program reads or writes the user's own
    // settings and caches.
    const std::vector<std::string> environment{"HOME=" + (scratch.path() / "home").string()};
    fs::create_directories(scratch.path() / "home");
    const std::string load = loadAverage();
    std::printf("publish_bench: %ld processors, load average at the start: %s\n", ::sysconf(_SC_NPROCESSORS_ONLN),
                load.c_str());

    // 0. Beside the build before a change, when one is named.
    if (const char* before = std::getenv(kBeforeVariable); before && *before) {
        compareWithBuildBefore(before, scratch.path(), environment);
    }

    std::optional<fs::path> hugo = process::findInPath("hugo");
    if (!hugo) fail("hugo is needed (scripts/install-deps bench)");

    // 1. The generated vault beside Hugo, the two taking turns.
    const fs::path vault = scratch.path() / "vault";
    generateVault(vault, kNotes, kSeed);
    const fs::path site = scratch.path() / "hugo-site";
    makeHugoSite(vault, site);
    const fs::path welmoraOut = scratch.path() / "welmora-out";
    const fs::path hugoOut = scratch.path() / "hugo-out";
    const fs::path hugoCache = scratch.path() / "hugo-cache";

    Side ours, peer;
    std::size_t welmoraPages = 0, hugoPages = 0;
    for (int round = 0; round < kRounds; ++round) {
        ours.add(publishOnce(vault, welmoraOut, environment, scratch.path() / "welmora"));
        welmoraPages = htmlFiles(welmoraOut);

        fs::remove_all(hugoOut);
        peer.add(runChild(*hugo, {"--quiet", "--source", site.string(), "-d", hugoOut.string(), "--cacheDir", hugoCache.string()},
                          environment, scratch.path() / "hugo"));
        hugoPages = htmlFiles(hugoOut);
    }
    fs::remove_all(hugoOut);
    fs::remove_all(site);

    const double timeRatio = ours.best() / peer.best();
    const double memoryRatio = static_cast<double>(ours.peakKB) / static_cast<double>(std::max(peer.peakKB, 1L));
    std::printf("%zu generated notes, %d runs each, taking turns\n", kNotes, kRounds);
    std::printf("  %-34s %9s %9s %14s %11s\n", "", "best s", "median s", "peak memory MB", "HTML files");
    std::printf("  %-34s %9.3f %9.3f %14.1f %11zu\n", "welmora publish --all", ours.best(), ours.median(), mb(ours.peakKB),
                welmoraPages);
    std::printf("  %-34s %9.3f %9.3f %14.1f %11zu\n", "hugo (minimal layouts, tags)", peer.best(), peer.median(),
                mb(peer.peakKB), hugoPages);
    std::printf("  welmora phases (best run):\n");
    printPhases(ours.bestErrorOutput);
    std::printf("  welmora / hugo time, best: %.2f, median: %.2f (goal <= 0.5, moonshot 0.3): %s\n", timeRatio,
                ours.median() / peer.median(), verdict(timeRatio <= 0.5));
    std::printf("  welmora / hugo peak memory: %.2f (goal <= 0.5): %s\n", memoryRatio, verdict(memoryRatio <= 0.5));
    if (baseline) compareWithBaseline(*baseline, vault, welmoraOut, environment, scratch.path());

    // 2. Many tags on fewer notes: the tag pages, listing and site-wide files of the final step.
    const fs::path tagVault = scratch.path() / "tag-vault";
    generateVault(tagVault, kTagNotes, kSeed);
    retagVault(tagVault, kTags);
    Side tagged;
    double bestFinalize = 1e300;
    for (int round = 0; round < kRounds; ++round) {
        const ChildRun run = publishOnce(tagVault, welmoraOut, environment, scratch.path() / "welmora-tags");
        bestFinalize = std::min(bestFinalize, phaseSeconds(run.errorOutput, "finalize"));
        tagged.add(run);
    }
    std::size_t tagPages = 0;
    for (const auto& entry : fs::directory_iterator(welmoraOut))
        if (entry.path().filename().string().starts_with("tag-")) ++tagPages;
    std::printf("%zu generated notes with %zu distinct tags (%zu tag pages), %d runs\n", kTagNotes, kTags, tagPages, kRounds);
    std::printf("  welmora publish --all: best %.3f s, peak memory %.1f MB\n", tagged.best(), mb(tagged.peakKB));
    printPhases(tagged.bestErrorOutput);
    std::printf("  finalize, best: %.3f s (goal < 1 s): %s\n", bestFinalize, verdict(bestFinalize < 1.0));
    fs::remove_all(tagVault);
    fs::remove_all(welmoraOut);

    // 3. Ten times the notes, when asked for: time and memory grow no faster than the notes.
    if (const char* large = std::getenv(kLargeVariable); large && *large && std::string_view(large) != "0") {
        const fs::path largeVault = scratch.path() / "large-vault";
        generateVault(largeVault, kLargeNotes, kSeed);
        Side big;
        for (int round = 0; round < kRounds; ++round)
            big.add(publishOnce(largeVault, welmoraOut, environment, scratch.path() / "welmora-large"));
        const double growth = big.best() / ours.best();
        const double memoryGrowth = static_cast<double>(big.peakKB) / static_cast<double>(std::max(ours.peakKB, 1L));
        std::printf("%zu generated notes, %d runs\n", kLargeNotes, kRounds);
        std::printf("  welmora publish --all: best %.3f s, median %.3f s, peak memory %.1f MB\n", big.best(), big.median(),
                    mb(big.peakKB));
        printPhases(big.bestErrorOutput);
        std::printf("  time against %zu notes: %.1fx (goal <= 11x): %s\n", kNotes, growth, verdict(growth <= 11.0));
        std::printf("  peak memory against %zu notes: %.1fx (goal <= 11x): %s\n", kNotes, memoryGrowth,
                    verdict(memoryGrowth <= 11.0));
    } else {
        std::printf("(%s=1 adds a run over %zu notes)\n", kLargeVariable, kLargeNotes);
    }
    return 0;
}
