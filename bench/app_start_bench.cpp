// Starting the window: from process start to the first painted page of the main window on the
// example vault's welcome note, and the proportional memory (PSS) of the application with its web
// processes once it is idle. Runs on a private virtual display (scripts/run-with-display: Xvfb and
// a private D-Bus session), as on a machine without a GPU, with the program's own rendering
// defaults (its rendering variables are cleared for it).
//
// The application reports its first paint through its start-up hook: with
// WELMORA_FIRST_PAINT_FILE set it writes "first-paint <CLOCK_MONOTONIC microseconds>" to that
// file once its content's first page has painted.
//
// Beside it, in the same rounds, the floor: app_start_floor (bench/floor), a minimal GTK 4 +
// libadwaita + WebKitGTK 6 program showing one page in one web view, with the rendering settings
// Welmora gives itself, timed the same way. The window opens in editing mode, so the floor that
// counts shows the page the window opens on: the welcome note's editor page as the window makes
// it (the default appearance, the vault's note names and tags), with the editor bundle read from
// the resource folder beside the program. The ratio says what Welmora adds to what the toolkit,
// the web engine and that page cost on this machine. The same floor on the note's reader page
// (`welmora --dump`) is timed too, for comparison.
//
// Every round starts each program once, in an order that turns by one place a round, so a drift
// of the machine's load falls on all of them alike; the figures are medians over the rounds, the
// ratios medians of the rounds' own ratios. Options:
//   --rounds N          rounds (default 11)
//   --baseline PROGRAM  another build's `welmora` (say, the main branch's), timed in the same
//                       rounds beside this one
#include "support/child_process.hpp"
#include "support/figures.hpp"
#include "support/machine_load.hpp"
#include "support/scratch_folder.hpp"
#include "support/vault_generator.hpp"

#include "app/model/vault_session.hpp"
#include "kit/pages/appearance.hpp"
#include "kit/pages/editor_page.hpp"
#include "kit/pages/resources.hpp"
#include "kit/vault/vault_watcher.hpp"  // a vault reading holds a (stopped) watcher

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using welmora::median;

namespace fs = std::filesystem;

constexpr int kDefaultRounds = 11;
constexpr double kStartGoalMs = 500;
constexpr double kMemoryGoalMB = 250;
constexpr double kLargeMemoryGoalMB = 350;
constexpr std::size_t kLargeNotes = 10000;
constexpr std::uint32_t kLargeSeed = 20261213;
constexpr int kLargeMemoryRuns = 3;
// At most this many times the floor showing the editor's page.
constexpr double kFloorGoal = 1.1;
constexpr const char* kUnderDisplay = "WELMORA_BENCH_UNDER_XVFB";

long long monotonicMicros() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool running(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
}

// The moment the application reported its first paint (or, with "first-frame ", the window's
// first frame); nothing when it ended or a minute passed.
std::optional<long long> waitForFirstPaint(const fs::path& file, pid_t pid, const std::string& label = "first-paint ") {
    for (int i = 0; i < 60000; ++i) {
        const std::string text = fileText(file);
        if (text.rfind(label, 0) == 0) return std::stoll(text.substr(label.size()));
        if (i % 100 == 0 && !running(pid)) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
}

// The process and every process below it (the web engine's processes are its children).
std::vector<pid_t> processTree(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = fileText(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        children.emplace(parent, static_cast<pid_t>(std::stol(name)));
    }
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        auto [from, to] = children.equal_range(tree[i]);
        for (auto it = from; it != to; ++it) tree.push_back(it->second);
    }
    return tree;
}

// Kilobytes of proportional set size of one process (0 when it is gone).
long pssKB(pid_t pid) {
    std::istringstream lines(fileText("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Pss:", 0) == 0) return std::stol(line.substr(4));
    }
    return 0;
}

struct Memory {
    double totalMB = 0;
    std::vector<std::pair<std::string, double>> parts;  // process name, MB
};

Memory treeMemory(pid_t root) {
    Memory memory;
    for (pid_t pid : processTree(root)) {
        const double mb = static_cast<double>(pssKB(pid)) / 1024.0;
        std::string name = fileText("/proc/" + std::to_string(pid) + "/comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        memory.totalMB += mb;
        memory.parts.emplace_back(name, mb);
    }
    return memory;
}

// The memory once it stops changing: samples every half second until two in a row differ by less
// than 1 %, after at least `minSamples` samples and at most 20 s.
Memory idleMemory(pid_t pid, int minSamples = 4) {
    Memory last = treeMemory(pid);
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        Memory now = treeMemory(pid);
        const bool settled = std::abs(now.totalMB - last.totalMB) < 0.01 * std::max(now.totalMB, 1.0);
        last = now;
        if (settled && i + 1 >= minSamples) break;
    }
    return last;
}

void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 300; ++i) {
        if (!running(pid)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = kDefaultRounds;
    std::optional<fs::path> baseline;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--baseline" && i + 1 < argc) {
            baseline = fs::absolute(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: app_start_bench [--rounds N] [--baseline WELMORA]\n");
            return 2;
        }
    }
    // Once more on a private virtual display, unless this is that run.
    if (!std::getenv(kUnderDisplay)) {
        ::setenv(kUnderDisplay, "1", 1);
        const std::string script = std::string(WELMORA_SOURCE_DIR) + "/scripts/run-with-display";
        const std::string self = fs::canonical("/proc/self/exe").string();
        std::vector<char*> args{const_cast<char*>(script.c_str()), const_cast<char*>(self.c_str())};
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execv(script.c_str(), args.data());
        std::perror("app_start_bench: cannot start run-with-display");
        return 1;
    }

    using namespace welmora;
    ScratchFolder scratch("welmora-app-start-bench");
    const fs::path home = scratch.path();
    fs::create_directories(home / "config/welmora");
    // The vault's local server takes any free port.
    std::ofstream(home / "config/welmora/preferences.json") << "{\"serverPort\": 0}\n";
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_DOCUMENTS_DIR", (home / "Documents").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);

    // The example vault, made the way `make run` makes it: `welmora --example` without a display.
    const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    ::setenv("DISPLAY", "", 1);
    pid_t setup = spawnChild(WELMORA_EXE, {"--example"}, {}, home / "setup.out", home / "setup.err");
    int status = 0;
    ::waitpid(setup, &status, 0);
    ::setenv("DISPLAY", display.c_str(), 1);
    const fs::path welcome = home / "Documents/Welmora Example/index.md";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !fs::exists(welcome)) {
        std::fprintf(stderr, "app_start_bench: the example vault could not be made\n%s", fileText(home / "setup.err").c_str());
        return 1;
    }

    // The agent key as a desktop's unlocked keyring would hand it over at once; the virtual
    // display's private session has no unlocked keyring, and its failing prompt would be
    // measured instead.
    ::setenv("WELMORA_API_KEY", "app-start-bench-key", 1);
    for (const char* name : {"GSK_RENDERER", "GDK_DEBUG", "WEBKIT_DISABLE_COMPOSITING_MODE"}) ::unsetenv(name);
    // The floor's page: the welcome note's reader page as `welmora --dump` prints it.
    const fs::path readerPage = home / "Documents/Welmora Example/reader-page.html";
    pid_t dump = spawnChild(WELMORA_EXE, {"--dump", welcome.string()}, {}, readerPage, home / "dump.err");
    ::waitpid(dump, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "app_start_bench: the reader page could not be made\n%s", fileText(home / "dump.err").c_str());
        return 1;
    }

    // The editor's page of the welcome note as the window makes it on this vault (the default
    // appearance, the vault's note names and tags for completion), with the editor bundle read
    // from the resource folder beside the program instead of through the window's asset scheme.
    const fs::path editorPage = home / "Documents/Welmora Example/editor-page.html";
    {
        VaultSession::Loaded vault;
        vault.build(welcome.parent_path());
        std::string page = welmora::EditorPage::render(fileText(welcome), vault.noteNames.value_or(std::vector<std::string>{}),
                                                       vault.tagNames, Appearance::defaultAppearance(), std::nullopt);
        const std::string asset = welmora::Resources::assetURL("cm6.js");
        const fs::path bundle = fs::path(WELMORA_EXE).parent_path() / "Welmora_WelmoraKit.bundle/cm6.js";
        if (auto at = page.find(asset); at != std::string::npos) page.replace(at, asset.size(), "file://" + bundle.string());
        std::ofstream(editorPage, std::ios::binary) << page;
    }

    const fs::path painted = home / "painted";
    ::setenv("WELMORA_FIRST_PAINT_FILE", painted.c_str(), 1);
    const fs::path framed = home / "framed";
    const std::string loadBefore = loadAverage();

    // What each round starts: the two floors, this build's window, the baseline's window.
    struct Entrant {
        std::string name;
        std::optional<fs::path> floorPage;  // the floor program on this page, else a welmora program
        fs::path program;
        std::vector<double> starts;  // ms from process start to the first painted page
        std::vector<double> frames;  // ms to the window's first frame
    };
    std::vector<Entrant> entrants;
    entrants.push_back({"floor, reader page", readerPage, WELMORA_START_FLOOR, {}, {}});
    entrants.push_back({"floor, editor page", editorPage, WELMORA_START_FLOOR, {}, {}});
    entrants.push_back({"welmora", std::nullopt, WELMORA_EXE, {}, {}});
    if (baseline) entrants.push_back({"baseline", std::nullopt, *baseline, {}, {}});
    constexpr std::size_t kReaderFloor = 0, kEditorFloor = 1, kWindow = 2, kBaseline = 3;

    Memory memory;
    // Starts one entrant and records its figures; false when it did not paint.
    auto time = [&](Entrant& entrant, bool measureMemory) -> bool {
        fs::remove(painted);
        fs::remove(framed);
        const long long start = monotonicMicros();
        pid_t pid = 0;
        if (entrant.floorPage) {
            // The floor draws the way Welmora does on this display (its rendering defaults, app/ui/rendering_defaults).
            pid = spawnChild(entrant.program, {entrant.floorPage->string()},
                             {"GSK_RENDERER=cairo", "GDK_DEBUG=gl-disable", "WEBKIT_DISABLE_COMPOSITING_MODE=1"},
                             home / "run.out", home / "run.err");
        } else {
            pid = spawnChild(entrant.program, {welcome.string()}, {"WELMORA_FIRST_FRAME_FILE=" + framed.string()},
                             home / "run.out", home / "run.err");
        }
        auto paintedAt = waitForFirstPaint(painted, pid);
        if (!paintedAt) {
            std::fprintf(stderr, "app_start_bench: %s did not paint\n%s", entrant.name.c_str(), fileText(home / "run.err").c_str());
            stop(pid);
            return false;
        }
        entrant.starts.push_back(static_cast<double>(*paintedAt - start) / 1000.0);
        if (!entrant.floorPage) {
            if (auto framedAt = waitForFirstPaint(framed, pid, "first-frame ")) {
                entrant.frames.push_back(static_cast<double>(*framedAt - start) / 1000.0);
            }
        }
        if (measureMemory) memory = idleMemory(pid);
        stop(pid);
        return true;
    };
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < entrants.size(); ++i) {
            const std::size_t at = (i + static_cast<std::size_t>(round)) % entrants.size();
            if (!time(entrants[at], at == kWindow && round == rounds - 1)) return 1;
        }
    }
    const std::string loadAfter = loadAverage();

    // The median of the rounds' own ratios of entrant `a` to entrant `b`.
    auto ratio = [&](std::size_t a, std::size_t b) {
        std::vector<double> ratios;
        for (int round = 0; round < rounds; ++round) ratios.push_back(entrants[a].starts[round] / entrants[b].starts[round]);
        return median(ratios);
    };

    // The same window on the generated 10,000-note vault, opened on its folder: its idle
    // memory once the indexes are built and kept and the local API's server runs (its service
    // reads its own indexes when first asked, which nothing here does). Three starts, each with
    // an empty cache folder, and the median of them: the toolkit's own memory differs from one
    // start to the next by up to 20 MB.
    const fs::path large = home / "Documents/Generated";
    generateVault(large, kLargeNotes, kLargeSeed);
    std::vector<Memory> largeRuns;
    for (int run = 0; run < kLargeMemoryRuns; ++run) {
        fs::remove_all(home / "cache");
        fs::remove(painted);
        pid_t largePid = spawnChild(WELMORA_EXE, {large.string()}, {}, home / "large.out", home / "large.err");
        if (!waitForFirstPaint(painted, largePid)) {
            std::fprintf(stderr, "app_start_bench: the window did not paint on the generated vault\n%s",
                         fileText(home / "large.err").c_str());
            stop(largePid);
            return 1;
        }
        largeRuns.push_back(idleMemory(largePid, 10));
        stop(largePid);
    }
    std::sort(largeRuns.begin(), largeRuns.end(), [](const Memory& a, const Memory& b) { return a.totalMB < b.totalMB; });
    const Memory largeMemory = largeRuns[largeRuns.size() / 2];

    const Entrant& window = entrants[kWindow];
    std::printf("window start on the example vault's welcome note (Xvfb, the program's rendering defaults), %d rounds\n", rounds);
    std::printf("machine load average before the rounds: %s\n", loadBefore.c_str());
    std::printf("process start to first painted page: %.1f ms (median of %d; first %.1f ms) (goal <= %.0f ms)\n",
                median(window.starts), rounds, window.starts.front(), kStartGoalMs);
    if (!window.frames.empty()) {
        std::printf("process start to the window's first frame (header bar, sidebar): %.1f ms (median of %zu)\n",
                    median(window.frames), window.frames.size());
    }
    std::printf("floor (GTK 4 + libadwaita + WebKitGTK 6, one web view) on the note's editor page, the page the window "
                "opens on: %.1f ms (median of %d)\n",
                median(entrants[kEditorFloor].starts), rounds);
    const double editorRatio = ratio(kWindow, kEditorFloor);
    std::printf("welmora / floor on the editor page: %.2fx (median of the rounds' ratios) (goal <= %.2fx: %s)\n", editorRatio,
                kFloorGoal, editorRatio <= kFloorGoal ? "met" : "not met");
    std::printf("the same floor on the note's reader page: %.1f ms (median of %d); welmora / it: %.2fx\n",
                median(entrants[kReaderFloor].starts), rounds, ratio(kWindow, kReaderFloor));
    if (baseline) {
        const Entrant& base = entrants[kBaseline];
        std::printf("baseline %s: %.1f ms (median of %d); baseline / floor on the editor page: %.2fx; welmora / baseline: %.2fx\n",
                    baseline->c_str(), median(base.starts), rounds, ratio(kBaseline, kEditorFloor), ratio(kWindow, kBaseline));
    }
    std::printf("  rounds (ms):\n");
    for (const Entrant& entrant : entrants) {
        std::printf("    %-20s", entrant.name.c_str());
        for (double ms : entrant.starts) std::printf(" %6.1f", ms);
        std::printf("\n");
    }
    std::printf("proportional memory once idle: %.1f MB (goal <= %.0f MB)\n", memory.totalMB, kMemoryGoalMB);
    for (const auto& [name, mb] : memory.parts) std::printf("  %-24s %7.1f MB\n", name.c_str(), mb);
    std::printf("proportional memory once idle on the generated %zu-note vault: %.1f MB (median of %zu starts:",
                kLargeNotes, largeMemory.totalMB, largeRuns.size());
    for (const Memory& run : largeRuns) std::printf(" %.1f", run.totalMB);
    std::printf(" MB) (goal <= %.0f MB)\n", kLargeMemoryGoalMB);
    for (const auto& [name, mb] : largeMemory.parts) std::printf("  %-24s %7.1f MB\n", name.c_str(), mb);
    std::printf("machine load average after the rounds: %s\n", loadAfter.c_str());
    return 0;
}
