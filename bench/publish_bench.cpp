// The static site of a generated 10,000-note vault: `welmora publish --all` (the real program, as
// a child, with its phase times) against Hugo building the same notes in the same run, in a
// scratch site of our own (minimal layouts, a tags taxonomy, no theme, nothing remote allowed).
// Each side runs 3 times, the two taking turns, into a fresh output folder: the best wall time
// and the largest peak resident size (ru_maxrss from wait4) of each, and their ratios.
#include "kit/support/process.hpp"
#include "support/child_process.hpp"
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
#include <vector>


namespace {

namespace fs = std::filesystem;

constexpr std::size_t kNotes = 10000;
constexpr std::uint32_t kSeed = 20261213;
constexpr int kRounds = 3;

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

struct Side {
    double bestSeconds = 1e300;
    long peakKB = 0;
    std::string bestErrorOutput;

    void add(const ChildRun& run) {
        if (run.seconds < bestSeconds) {
            bestSeconds = run.seconds;
            bestErrorOutput = run.errorOutput;
        }
        peakKB = std::max(peakKB, run.peakKB);
    }
};

}  // namespace

int main() {
    using namespace welmora;
    std::optional<fs::path> hugo = process::findInPath("hugo");
    if (!hugo) fail("hugo is needed (scripts/install-deps bench)");

    ScratchFolder scratch("welmora-publish-bench");
    const fs::path vault = scratch.path() / "vault";
    generateVault(vault, kNotes, kSeed);
    const fs::path site = scratch.path() / "hugo-site";
    makeHugoSite(vault, site);
    const fs::path welmoraOut = scratch.path() / "welmora-out";
    const fs::path hugoOut = scratch.path() / "hugo-out";
    const fs::path hugoCache = scratch.path() / "hugo-cache";

    // HOME points into the scratch folder, so neither program reads or writes the user's own
    // settings and caches.
    const std::vector<std::string> environment{"HOME=" + (scratch.path() / "home").string()};
    std::vector<std::string> welmoraEnvironment = environment;
    welmoraEnvironment.push_back("WELMORA_PROFILE=1");
    fs::create_directories(scratch.path() / "home");

    Side ours, peer;
    std::size_t welmoraPages = 0, hugoPages = 0;
    for (int round = 0; round < kRounds; ++round) {
        fs::remove_all(welmoraOut);
        ours.add(runChild(WELMORA_EXE, {"publish", vault.string(), "--out", welmoraOut.string(), "--all"}, welmoraEnvironment,
                             scratch.path() / "welmora"));
        welmoraPages = htmlFiles(welmoraOut);

        fs::remove_all(hugoOut);
        peer.add(runChild(*hugo, {"--quiet", "--source", site.string(), "-d", hugoOut.string(), "--cacheDir", hugoCache.string()},
                          environment, scratch.path() / "hugo"));
        hugoPages = htmlFiles(hugoOut);
    }

    auto mb = [](long kb) { return static_cast<double>(kb) / 1024.0; };
    std::string load;
    std::getline(std::ifstream("/proc/loadavg") >> std::ws, load);
    std::printf("publish_bench: %zu notes, best of %d runs each; %ld processors, load average: %s\n", kNotes, kRounds,
                ::sysconf(_SC_NPROCESSORS_ONLN), load.c_str());
    std::printf("  %-34s %10s %14s %12s\n", "", "seconds", "peak memory MB", "HTML files");
    std::printf("  %-34s %10.3f %14.1f %12zu\n", "welmora publish --all", ours.bestSeconds, mb(ours.peakKB), welmoraPages);
    std::printf("  %-34s %10.3f %14.1f %12zu\n", "hugo (minimal layouts, tags)", peer.bestSeconds, mb(peer.peakKB), hugoPages);
    std::printf("  welmora phases (best run):\n");
    std::istringstream phases(ours.bestErrorOutput);
    for (std::string line; std::getline(phases, line);)
        if (line.starts_with("PROFILE ")) std::printf("    %s\n", line.c_str());
    std::printf("  welmora / hugo time: %.2f (goal < 1.0)\n", ours.bestSeconds / peer.bestSeconds);
    std::printf("  welmora / hugo peak memory: %.2f (goal < 1.0)\n",
                static_cast<double>(ours.peakKB) / static_cast<double>(std::max(peer.peakKB, 1L)));
    return 0;
}
