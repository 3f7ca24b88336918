// The real program with a display: `welmora <vault>` starts the window program in its place, which
// shows one window and ends cleanly when asked to by a signal.
#include "app/ui/first_paint.hpp"
#include "kit/support/files.hpp"
#include "kit/support/preferences.hpp"
#include "kit/support/process.hpp"
#include "support/fake_secret_service.hpp"
#include "support/free_port.hpp"
#include "support/temp_dir.hpp"
#include "support/welmora_run.hpp"
#include "web_processes.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using welmora::testing::BackgroundWelmora;
using welmora::testing::FakeSecretService;
using welmora::testing::TempDir;

// Waits (up to a minute, polling) until `file` exists or the program has ended.
bool waitForFile(const fs::path& file, const BackgroundWelmora& program) {
    for (int i = 0; i < 600; ++i) {
        if (fs::exists(file)) return true;
        if (::kill(program.pid(), 0) != 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// The visible top-level windows of a process, by X window id.
std::vector<std::string> visibleWindows(int pid) {
    auto xdotool = welmora::process::findInPath("xdotool");
    if (!xdotool) return {"xdotool is missing"};
    auto result = welmora::process::run(*xdotool, {"search", "--onlyvisible", "--pid", std::to_string(pid)});
    std::vector<std::string> ids;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) ids.push_back(line);
    }
    return ids;
}

std::string windowName(const std::string& id) {
    auto result = welmora::process::run(*welmora::process::findInPath("xdotool"), {"getwindowname", id});
    std::string name = result.output;
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

// Clicks into the editor of window `id` and types `key` at the end of the note, with real keys,
// until the edited mark in the window's title tells that one arrived. The web view may still hold
// the click while the first keys pass it on to the page (they then reach no editor), so the key
// is typed again, up to four times.
bool typeUntilEdited(const std::string& id, const std::string& key) {
    const auto xdotool = *welmora::process::findInPath("xdotool");
    for (int attempt = 0; attempt < 4; ++attempt) {
        welmora::process::run(xdotool, {"mousemove", "--window", id, "620", "300", "click", "1"});
        welmora::process::run(xdotool, {"key", "ctrl+End", "type", key});
        for (int i = 0; i < 100; ++i) {
            if (windowName(id).starts_with("\u2022 ")) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    return false;
}

// The "Max open files" soft and hard limits of a running process.
std::pair<std::string, std::string> descriptorLimits(int pid) {
    std::istringstream limits(welmora::files::tryReadTextFile("/proc/" + std::to_string(pid) + "/limits").value_or(""));
    for (std::string line; std::getline(limits, line);) {
        if (!line.starts_with("Max open files")) continue;
        std::istringstream fields(line.substr(std::string_view("Max open files").size()));
        std::string soft, hard;
        fields >> soft >> hard;
        return {soft, hard};
    }
    return {};
}

// Starts the program on a one-note vault in `home` (its local server on any free port), with an
// agent key from the environment, reporting its first paint to `painted`.
std::unique_ptr<BackgroundWelmora> startOnOneNoteVault(TempDir& home, const fs::path& painted,
                                                       const std::vector<std::string>& environment = {}) {
    welmora::Preferences(home / "config/welmora/preferences.json").setInteger("serverPort", 0);
    home.write("vault/Welcome.md", "# Welcome\n\nHello.\n");
    std::vector<std::string> variables{std::string(welmora::kFirstPaintFileVariable) + "=" + painted.string(),
                                       "WELMORA_API_KEY=wm_test_key_from_the_environment"};
    variables.insert(variables.end(), environment.begin(), environment.end());
    return std::make_unique<BackgroundWelmora>(std::vector<std::string>{(home / "vault").string()}, home.path(),
                                               variables);
}

TEST(WelmoraWindow, ShowsOneWindowAndEndsCleanlyOnASignal) {
    const std::vector<std::pair<int, const char*>> signals = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}};
    for (const auto& [number, name] : signals) {
        TempDir home;
        // The local server of the opened vault takes any free port.
        welmora::Preferences(home / "config/welmora/preferences.json").setInteger("serverPort", 0);
        home.write("vault/Welcome.md", "# Welcome\n\nHello.\n");
        home.write("vault/Second.md", "# Second\n");
        const fs::path painted = home / "painted";
        // A key from the environment: a newly made key would show its sheet as a second window.
        // Started with a soft descriptor limit below the hard one, as a desktop session starts
        // programs: the window raises it, so that the clients of its local server cannot take
        // the descriptors its vault needs.
        rlimit ours{};
        ::getrlimit(RLIMIT_NOFILE, &ours);
        rlimit lowered = ours;
        lowered.rlim_cur = std::min<rlim_t>(ours.rlim_max, 256);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        BackgroundWelmora program({(home / "vault").string()}, home.path(),
                                  {std::string(welmora::kFirstPaintFileVariable) + "=" + painted.string(),
                                   "WELMORA_API_KEY=wm_test_key_from_the_environment"});
        ::setrlimit(RLIMIT_NOFILE, &ours);
        ASSERT_GT(program.pid(), 0);
        ASSERT_TRUE(waitForFile(painted, program)) << name << "\n" << program.errorOutput();
        const auto [soft, hard] = descriptorLimits(program.pid());
        EXPECT_FALSE(hard.empty()) << name;
        EXPECT_EQ(soft, hard) << name;

        // `welmora` handed the window to the window program in the same process: that program
        // runs there now, with the toolkit loaded.
        const fs::path proc = "/proc/" + std::to_string(program.pid());
        EXPECT_EQ(fs::read_symlink(proc / "exe").filename(), "welmora-window") << name;
        EXPECT_NE(welmora::files::readFile(proc / "maps").find("/libgtk-4.so"), std::string::npos) << name;

        const auto windows = visibleWindows(program.pid());
        ASSERT_EQ(windows.size(), 1u) << name << ": " << testing::PrintToString(windows);
        // The window is titled with the selected note: the first by name.
        EXPECT_EQ(windowName(windows.front()), "Second") << name;

        program.signal(number);
        EXPECT_EQ(program.wait(), 0) << name << "\n" << program.errorOutput();
        EXPECT_EQ(program.errorOutput().find("CRITICAL"), std::string::npos) << name << "\n" << program.errorOutput();
    }
}

// `welmora --example` with a display sets the example vault up and opens the window on its
// welcome note, not on the note whose name comes first.
TEST(WelmoraWindow, TheExampleOpensOnItsWelcomeNote) {
    TempDir home;
    welmora::Preferences(home / "config/welmora/preferences.json").setInteger("serverPort", 0);
    const fs::path painted = home / "painted";
    BackgroundWelmora program({"--example"}, home.path(),
                              {std::string(welmora::kFirstPaintFileVariable) + "=" + painted.string(),
                               "WELMORA_API_KEY=wm_test_key_from_the_environment", "XDG_DOCUMENTS_DIR=" + (home / "docs").string()});
    ASSERT_GT(program.pid(), 0);
    ASSERT_TRUE(waitForFile(painted, program)) << program.errorOutput();
    EXPECT_TRUE(fs::is_regular_file(home / "docs/Welmora Example/index.md"));
    const auto windows = visibleWindows(program.pid());
    ASSERT_EQ(windows.size(), 1u) << testing::PrintToString(windows);
    // The window is titled with the note it shows: the welcome note (index.md), not the note
    // that comes first by name ("AI Enhancement").
    EXPECT_EQ(windowName(windows.front()), "index");
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0) << program.errorOutput();
}

// The web process of `pid`'s pages, once it runs.
std::optional<int> pageProcessOf(int pid) {
    const std::vector<int> pages = welmora::testing::webProcessesUnder(pid);
    if (pages.empty()) return std::nullopt;
    return pages.front();
}

// The window is shown once its editor's page no longer needs it, or a while after it was made:
// with the page's process stopped as soon as it runs, the window still shows, and the page paints
// once the process goes on.
TEST(WelmoraWindow, ShowsWhileItsPagesProcessIsStopped) {
    TempDir home;
    const fs::path painted = home / "painted";
    auto started = startOnOneNoteVault(home, painted);
    BackgroundWelmora& program = *started;
    ASSERT_GT(program.pid(), 0);
    std::optional<int> page;
    for (int i = 0; i < 20000 && !page && ::kill(program.pid(), 0) == 0; ++i) {
        page = pageProcessOf(program.pid());
        if (!page) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    ASSERT_TRUE(page) << program.errorOutput();
    ::kill(*page, SIGSTOP);

    std::vector<std::string> windows;
    for (int i = 0; i < 300 && windows.empty(); ++i) {
        windows = visibleWindows(program.pid());
        if (windows.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const bool paintedWhileStopped = fs::exists(painted);
    ::kill(*page, SIGCONT);
    EXPECT_EQ(windows.size(), 1u) << program.errorOutput();
    EXPECT_FALSE(paintedWhileStopped);
    EXPECT_TRUE(waitForFile(painted, program)) << program.errorOutput();

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0) << program.errorOutput();
}

// A termination request while the window would ask before closing (the note has unsaved text and
// changed on disk too): nothing asks, the other program's text stays in the note, the unsaved
// text goes to a recovery file named on standard error, and the program ends.
TEST(WelmoraWindow, ATerminationRequestKeepsTheUnsavedTextWithoutAsking) {
    TempDir home;
    welmora::Preferences(home / "config/welmora/preferences.json").setInteger("serverPort", 0);
    welmora::Preferences(home / "config/welmora/preferences.json").setBoolean("welmora.hasSeenOnboarding", true);
    home.write("vault/Plan.md", "# Plan\n");
    const fs::path painted = home / "painted";
    BackgroundWelmora program({(home / "vault").string()}, home.path(),
                              {std::string(welmora::kFirstPaintFileVariable) + "=" + painted.string(),
                               "WELMORA_API_KEY=wm_test_key_from_the_environment"});
    ASSERT_TRUE(waitForFile(painted, program)) << program.errorOutput();
    const auto windows = visibleWindows(program.pid());
    ASSERT_EQ(windows.size(), 1u);
    // Typed into the editor with real keys; after the first has arrived, the editor has the keyboard.
    auto xdotool = *welmora::process::findInPath("xdotool");
    ASSERT_TRUE(typeUntilEdited(windows.front(), "x")) << windowName(windows.front());
    // A save shows when the keys have arrived: the file then holds them and the edited mark goes.
    // The save key reaches the editor's page after the keys typed before it; it is pressed again
    // until the save holds them all (the first may come before the page has the keyboard).
    welmora::process::run(xdotool, {"type", "yz"});
    bool saved = false;
    for (int i = 0; i < 100 && !saved; ++i) {
        if (i % 10 == 0) welmora::process::run(xdotool, {"key", "ctrl+s"});
        saved = welmora::files::readFile(home / "vault/Plan.md") == "# Plan\nxyz\n" && !windowName(windows.front()).starts_with("\u2022 ");
        if (!saved) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(saved) << welmora::files::readFile(home / "vault/Plan.md") << " / " << windowName(windows.front());
    // The unsaved text: one more key, seen arrived by the edited mark.
    welmora::process::run(xdotool, {"type", "w"});
    bool dirty = false;
    for (int i = 0; i < 100 && !dirty; ++i) {
        dirty = windowName(windows.front()).starts_with("\u2022 ");
        if (!dirty) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(dirty) << windowName(windows.front());
    // Another program changes the note meanwhile: a close would now ask what to keep. Whether or
    // not the window has noticed yet, a save finds the file changed and writes nothing.
    home.write("vault/Plan.md", "# Plan\n\ntheirs\n");

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0) << program.errorOutput();
    EXPECT_EQ(welmora::files::readFile(home / "vault/Plan.md"), "# Plan\n\ntheirs\n");
    const fs::path folder = home / "data/welmora/recovered";
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().front() != '.') kept.push_back(entry.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept.front().filename().string().starts_with("vault - Plan ")) << kept.front();
    EXPECT_EQ(welmora::files::readFile(kept.front()), "# Plan\nxyzw\n");
    EXPECT_NE(program.errorOutput().find("the unsaved text of Plan.md was kept in " + kept.front().string()), std::string::npos)
        << program.errorOutput();
    // The data folder outlives the session: the text is not printed.
    EXPECT_EQ(program.errorOutput().find("----- Plan.md -----"), std::string::npos) << program.errorOutput();
    // The message of the text kept, a toast, goes with the window: nothing of the window reaches
    // a widget already gone.
    EXPECT_EQ(program.errorOutput().find("CRITICAL"), std::string::npos) << program.errorOutput();
    EXPECT_EQ(program.errorOutput().find("invalid unclassed pointer"), std::string::npos) << program.errorOutput();
}

// A termination request whose unsaved text no folder that outlives the session takes (the note
// changed on disk, and the data and cache folders cannot be made): when only the session's folder
// ($XDG_RUNTIME_DIR, emptied at logout and shutdown) takes it, the file is named and the text
// itself goes to standard error too; when no folder takes it, the text goes there alone and the
// program ends with status 1. Whole, between marked lines, where a session's journal keeps it.
TEST(WelmoraWindow, ATerminationRequestPrintsTheTextThatNoLastingFolderTakes) {
    for (const bool sessionFolder : {true, false}) {
        SCOPED_TRACE(sessionFolder ? "the session's folder takes it" : "no folder takes it");
        TempDir home;
        welmora::Preferences(home / "config/welmora/preferences.json").setInteger("serverPort", 0);
        welmora::Preferences(home / "config/welmora/preferences.json").setBoolean("welmora.hasSeenOnboarding", true);
        home.write("vault/Plan.md", "# Plan\n");
        // Files where the folders recovered text would go: below the data, runtime and cache folders.
        home.write("data/welmora/recovered", "in the way");
        if (!sessionFolder) home.write("run/welmora/recovered", "in the way");
        home.write("cache/welmora/recovered", "in the way");
        fs::create_directories(home / "run");
        fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
        const fs::path painted = home / "painted";
        BackgroundWelmora program({(home / "vault").string()}, home.path(),
                                  {std::string(welmora::kFirstPaintFileVariable) + "=" + painted.string(),
                                   "WELMORA_API_KEY=wm_test_key_from_the_environment", "XDG_RUNTIME_DIR=" + (home / "run").string()});
        ASSERT_TRUE(waitForFile(painted, program)) << program.errorOutput();
        const auto windows = visibleWindows(program.pid());
        ASSERT_EQ(windows.size(), 1u);
        ASSERT_TRUE(typeUntilEdited(windows.front(), "q")) << windowName(windows.front());
        home.write("vault/Plan.md", "# Plan\n\ntheirs\n");

        program.signal(SIGTERM);
        EXPECT_EQ(program.wait(), sessionFolder ? 0 : 1) << program.errorOutput();
        EXPECT_EQ(welmora::files::readFile(home / "vault/Plan.md"), "# Plan\n\ntheirs\n");
        const std::string said = program.errorOutput();
        if (sessionFolder) {
            std::vector<fs::path> kept;
            for (const auto& entry : fs::directory_iterator(home / "run/welmora/recovered"))
                if (entry.path().filename().string().front() != '.') kept.push_back(entry.path());
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_TRUE(welmora::files::readFile(kept.front()).starts_with("# Plan\nq"));
            EXPECT_NE(said.find("the unsaved text of Plan.md was kept in " + kept.front().string()), std::string::npos) << said;
            EXPECT_NE(said.find((home / "run/welmora/recovered").string() + " is emptied when the session ends"), std::string::npos)
                << said;
        } else {
            EXPECT_NE(said.find("the unsaved text of Plan.md could not be kept: "), std::string::npos) << said;
        }
        const std::size_t start = said.find("----- Plan.md -----\n# Plan\nq");
        ASSERT_NE(start, std::string::npos) << said;
        EXPECT_NE(said.find("\n----- Plan.md -----\n", start + 20), std::string::npos) << said;
        // The message of the text kept shows as the window goes: nothing reaches a widget gone.
        EXPECT_EQ(said.find("CRITICAL"), std::string::npos) << said;
        EXPECT_EQ(said.find("invalid unclassed pointer"), std::string::npos) << said;
    }
}

// Waits until every file below `folder` was last changed more than `age` ago: a start trusts the
// indexes it kept of a note only once its file had settled when it was read.
void waitUntilOlderThan(const fs::path& folder, std::chrono::milliseconds age) {
    struct timespec newest{};
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        struct stat st{};
        if (::stat(entry.path().c_str(), &st) != 0) continue;
        if (st.st_ctim.tv_sec > newest.tv_sec || (st.st_ctim.tv_sec == newest.tv_sec && st.st_ctim.tv_nsec > newest.tv_nsec))
            newest = st.st_ctim;
    }
    const auto changed = std::chrono::system_clock::time_point(std::chrono::seconds(newest.tv_sec) +
                                                                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                                    std::chrono::nanoseconds(newest.tv_nsec)));
    std::this_thread::sleep_until(changed + age);
}

// The notes of a flat vault that are opened while it lives (inotify), by name.
class OpenedNotes {
public:
    explicit OpenedNotes(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ >= 0) ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN);
    }
    ~OpenedNotes() {
        if (fd_ >= 0) ::close(fd_);
    }
    OpenedNotes(const OpenedNotes&) = delete;
    OpenedNotes& operator=(const OpenedNotes&) = delete;

    // The notes opened so far.
    std::set<std::string> names() {
        alignas(inotify_event) char buffer[64 * 1024];
        for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (char* at = buffer; at < buffer + got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if (event->len > 0 && !(event->mask & IN_ISDIR)) {
                    const std::string name(event->name);
                    if (name.ends_with(".md")) names_.insert(name);
                }
                at += sizeof(inotify_event) + event->len;
            }
        }
        return names_;
    }

private:
    int fd_;
    std::set<std::string> names_;
};

// Logout and shutdown end the window with SIGTERM, a few seconds before they end it for good: the
// window keeps its indexes for the next start then, within a time that follows what changed
// rather than the vault's size. The file of the kept indexes is not written again (on a large
// vault that takes longer than the time left): the notes changed since it was written are named
// beside it, and the next start reads only those.
TEST(WelmoraWindow, ASIGTERMAfterAChangeKeepsTheIndexesAndTheNextStartReadsOnlyTheChangedNote) {
    TempDir home;
    welmora::Preferences(home / "config/welmora/preferences.json").setInteger("serverPort", 0);
    welmora::Preferences(home / "config/welmora/preferences.json").setBoolean("welmora.hasSeenOnboarding", true);
    home.write("vault/Agenda.md", "# Agenda\n\n[[Topic 1]] alpha\n");
    for (int i = 0; i < 30; ++i)
        home.write("vault/Topic " + std::to_string(i) + ".md", "# Topic " + std::to_string(i) + "\n\n[[Agenda]] #topic beta\n");
    waitUntilOlderThan(home / "vault", std::chrono::milliseconds(2500));
    const std::string key = "WELMORA_API_KEY=wm_test_key_from_the_environment";
    const fs::path painted = home / "painted";
    fs::path notes;
    std::string kept;
    {
        BackgroundWelmora program({(home / "vault").string()}, home.path(),
                                  {std::string(welmora::kFirstPaintFileVariable) + "=" + painted.string(), key});
        ASSERT_TRUE(waitForFile(painted, program)) << program.errorOutput();
        // The whole reading is kept at once.
        const fs::path indexes = home / "cache/welmora/indexes";
        ASSERT_TRUE(FakeSecretService::waitUntil([&] {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(indexes, ec))
                if (fs::exists(entry.path() / "notes")) notes = entry.path() / "notes";
            return !notes.empty();
        })) << program.errorOutput();
        kept = welmora::files::readFile(notes);
        const auto windows = visibleWindows(program.pid());
        ASSERT_EQ(windows.size(), 1u);
        ASSERT_TRUE(typeUntilEdited(windows.front(), "x")) << windowName(windows.front());
        // Saved with the window's key once the typed key is in.
        const auto xdotool = *welmora::process::findInPath("xdotool");
        bool saved = false;
        for (int i = 0; i < 100 && !saved; ++i) {
            if (i % 10 == 0) welmora::process::run(xdotool, {"key", "ctrl+s"});
            // Typed below the note's last line end, the text keeps one after it.
            saved = welmora::files::readFile(home / "vault/Agenda.md").ends_with("alpha\nx\n") &&
                    !windowName(windows.front()).starts_with("\u2022 ");
            if (!saved) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_TRUE(saved) << welmora::files::readFile(home / "vault/Agenda.md");

        program.signal(SIGTERM);
        EXPECT_EQ(program.wait(), 0) << program.errorOutput();
    }
    EXPECT_EQ(welmora::files::readFile(notes), kept) << "the whole file of indexes was written again";
    EXPECT_TRUE(fs::exists(notes.parent_path() / "notes-changes"));

    // The next start reads the changed note (which it shows), and no other.
    fs::remove(painted);
    OpenedNotes opened(home / "vault");
    BackgroundWelmora next({(home / "vault").string()}, home.path(),
                           {std::string(welmora::kFirstPaintFileVariable) + "=" + painted.string(), key});
    ASSERT_TRUE(waitForFile(painted, next)) << next.errorOutput();
    std::vector<std::string> windows;
    ASSERT_TRUE(FakeSecretService::waitUntil([&] {
        windows = visibleWindows(next.pid());
        return windows.size() == 1 && windowName(windows.front()) == "Agenda";
    }));
    EXPECT_EQ(opened.names(), std::set<std::string>{"Agenda.md"});
    next.signal(SIGTERM);
    EXPECT_EQ(next.wait(), 0) << next.errorOutput();
}

// One instance per session: a second `welmora FOLDER` hands its folder to the running window,
// which opens it, and ends with status 0 without a window (or a server) of its own.
TEST(WelmoraWindow, ASecondLaunchHandsItsFolderToTheRunningWindow) {
    TempDir home;
    welmora::Preferences(home / "config/welmora/preferences.json").setInteger("serverPort", 0);
    welmora::Preferences(home / "config/welmora/preferences.json").setBoolean("welmora.hasSeenOnboarding", true);
    home.write("first/Alpha.md", "# Alpha\n");
    home.write("second/Beta.md", "# Beta\n");
    const fs::path painted = home / "painted";
    const std::string key = "WELMORA_API_KEY=wm_test_key_from_the_environment";
    BackgroundWelmora first({(home / "first").string()}, home.path(),
                            {std::string(welmora::kFirstPaintFileVariable) + "=" + painted.string(), key});
    ASSERT_TRUE(waitForFile(painted, first)) << first.errorOutput();
    const auto windows = visibleWindows(first.pid());
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windowName(windows.front()), "Alpha");

    BackgroundWelmora second({(home / "second").string()}, home.path(), {key});
    EXPECT_EQ(second.wait(), 0) << second.errorOutput();
    bool opened = false;
    for (int i = 0; i < 100 && !opened; ++i) {
        opened = windowName(windows.front()) == "Beta";
        if (!opened) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(opened) << windowName(windows.front());
    EXPECT_EQ(visibleWindows(first.pid()), windows);
    EXPECT_EQ(second.errorOutput(), "");

    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(), 0) << first.errorOutput();
}

// Counts the method calls sent to a name on the session bus, as a monitor of the bus sees them.
class CallsTo {
public:
    explicit CallsTo(const std::string& destination) {
        GError* error = nullptr;
        char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (address) {
            bus_ = g_dbus_connection_new_for_address_sync(
                address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
            g_free(address);
        }
        if (!bus_) {
            ADD_FAILURE() << "no session bus: " << error->message;
            g_error_free(error);
            return;
        }
        g_dbus_connection_add_filter(bus_, +[](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer self) -> GDBusMessage* {
            if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
            ++static_cast<CallsTo*>(self)->calls_;
            g_object_unref(message);
            return nullptr;  // a monitor answers nothing
        }, this, nullptr);
        const std::string rule = "type='method_call',destination='" + destination + "'";
        const char* rules[] = {rule.c_str(), nullptr};
        GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                                                      g_variant_new("(^asu)", rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                      -1, nullptr, &error);
        if (!reply) {
            ADD_FAILURE() << "the bus refused a monitor: " << error->message;
            g_error_free(error);
            return;
        }
        g_variant_unref(reply);
    }
    ~CallsTo() {
        if (!bus_) return;
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
    }
    CallsTo(const CallsTo&) = delete;
    CallsTo& operator=(const CallsTo&) = delete;
    int count() const { return calls_.load(); }

private:
    GDBusConnection* bus_ = nullptr;
    std::atomic<int> calls_{0};
};

// A launch that meets the running window on its way out (asked to end by SIGTERM) opens its own
// window on its folder: the ending window refuses the folder and lets the session's name go, and
// the launch becomes the session's instance. The running window is held stopped from before its
// SIGTERM until the launch has asked it for something, so the two meet every time.
//
// The SIGTERM goes to the window's main thread, where the kernel puts a termination request sent
// to a running window. Sent to a stopped process, it would wait for whichever of the window's
// threads runs first after SIGCONT; on a loaded machine that thread could be held before its
// handler marked the request while the main thread already answered the launch.
TEST(WelmoraWindow, ALaunchThatMeetsTheRunningWindowEndingOpensItsOwnWindow) {
    TempDir home;
    welmora::Preferences(home / "config/welmora/preferences.json").setInteger("serverPort", 0);
    welmora::Preferences(home / "config/welmora/preferences.json").setBoolean("welmora.hasSeenOnboarding", true);
    home.write("first/Alpha.md", "# Alpha\n");
    home.write("second/Beta.md", "# Beta\n");
    const std::string key = "WELMORA_API_KEY=wm_test_key_from_the_environment";
    const fs::path painted = home / "painted", paintedSecond = home / "painted-second";
    BackgroundWelmora first({(home / "first").string()}, home.path(),
                            {std::string(welmora::kFirstPaintFileVariable) + "=" + painted.string(), key});
    ASSERT_TRUE(waitForFile(painted, first)) << first.errorOutput();

    CallsTo calls("org.welmora.Welmora");
    first.signal(SIGSTOP);
    ASSERT_EQ(::syscall(SYS_tgkill, first.pid(), first.pid(), SIGTERM), 0) << std::strerror(errno);
    BackgroundWelmora second({(home / "second").string()}, home.path(),
                             {std::string(welmora::kFirstPaintFileVariable) + "=" + paintedSecond.string(), key});
    for (int i = 0; i < 600 && calls.count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GT(calls.count(), 0) << "the launch never asked the running window";
    first.signal(SIGCONT);
    EXPECT_EQ(first.wait(), 0) << first.errorOutput();

    ASSERT_TRUE(waitForFile(paintedSecond, second)) << "the launch ended without a window: " << second.errorOutput();
    const auto windows = visibleWindows(second.pid());
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windowName(windows.front()), "Beta");
    second.signal(SIGTERM);
    EXPECT_EQ(second.wait(), 0) << second.errorOutput();
    EXPECT_EQ(second.errorOutput().find("CRITICAL"), std::string::npos) << second.errorOutput();
}

// The top-level windows on the display, the front one first, as X ids.
std::vector<unsigned long> stackingFrontFirst() {
    auto xwininfo = welmora::process::findInPath("xwininfo");
    if (!xwininfo) return {};
    auto result = welmora::process::run(*xwininfo, {"-root", "-children"});
    std::vector<unsigned long> ids;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t at = line.find("0x");
        if (at == std::string::npos || line.find("children") != std::string::npos) continue;
        ids.push_back(std::stoul(line.substr(at), nullptr, 16));
    }
    return ids;
}

// Whether `upper` lies above `lower` on the display.
bool above(unsigned long upper, unsigned long lower) {
    const auto order = stackingFrontFirst();
    const auto u = std::find(order.begin(), order.end(), upper);
    const auto l = std::find(order.begin(), order.end(), lower);
    return u != order.end() && l != order.end() && u < l;
}

// The first run on a display without a window manager: the first-run sheet shows above the main
// window, belongs to it, and comes back to the front whenever the main window does.
TEST(WelmoraWindow, TheFirstRunSheetShowsAboveItsWindowWithoutAWindowManager) {
    TempDir home;
    welmora::Preferences(home / "config/welmora/preferences.json").setInteger("serverPort", 0);
    BackgroundWelmora program({}, home.path(), {"WELMORA_API_KEY=wm_test_key_from_the_environment"});
    ASSERT_GT(program.pid(), 0);
    std::vector<std::string> windows;
    for (int i = 0; i < 600 && windows.size() < 2; ++i) {
        windows = visibleWindows(program.pid());
        if (windows.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(windows.size(), 2u) << program.errorOutput();
    unsigned long main = 0;
    unsigned long sheet = 0;
    for (const auto& id : windows) (windowName(id) == "Welmora" ? main : sheet) = std::stoul(id);
    ASSERT_TRUE(main && sheet) << testing::PrintToString(windows);
    // Presenting the sheet raises it, which the display may show a moment later.
    bool raised = false;
    for (int i = 0; i < 100 && !raised; ++i) {
        raised = above(sheet, main);
        if (!raised) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(raised) << testing::PrintToString(stackingFrontFirst());
    auto transient = welmora::process::run(*welmora::process::findInPath("xprop"),
                                           {"-id", std::to_string(sheet), "WM_TRANSIENT_FOR"});
    std::ostringstream hex;
    hex << "0x" << std::hex << main;
    EXPECT_NE(transient.output.find(hex.str()), std::string::npos) << transient.output;

    // The main window comes to the front and takes the keyboard: the sheet follows it.
    auto xdotool = *welmora::process::findInPath("xdotool");
    welmora::process::run(xdotool, {"windowraise", std::to_string(main)});
    welmora::process::run(xdotool, {"windowfocus", std::to_string(main)});
    bool back = false;
    for (int i = 0; i < 100 && !back; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        back = above(sheet, main);
    }
    EXPECT_TRUE(back) << testing::PrintToString(stackingFrontFirst());

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0) << program.errorOutput();
}

// The first run's slides cannot keep the program: Ctrl+W and Ctrl+Q pressed on them end it, as on
// the window, and the next start shows them again.
TEST(WelmoraWindow, CtrlWAndCtrlQOnTheFirstRunSheetEndTheProgram) {
    for (const char* keys : {"ctrl+w", "ctrl+q"}) {
        SCOPED_TRACE(keys);
        TempDir home;
        const fs::path preferences = home / "config/welmora/preferences.json";
        welmora::Preferences(preferences).setInteger("serverPort", 0);
        BackgroundWelmora program({}, home.path(), {"WELMORA_API_KEY=wm_test_key_from_the_environment"});
        ASSERT_GT(program.pid(), 0);
        std::vector<std::string> windows;
        for (int i = 0; i < 600 && windows.size() < 2; ++i) {
            windows = visibleWindows(program.pid());
            if (windows.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_EQ(windows.size(), 2u) << program.errorOutput();
        std::string sheet;
        for (const auto& id : windows)
            if (windowName(id) != "Welmora") sheet = id;
        ASSERT_FALSE(sheet.empty());
        auto xdotool = *welmora::process::findInPath("xdotool");
        welmora::process::run(xdotool, {"windowfocus", "--sync", sheet});
        welmora::process::run(xdotool, {"key", keys});
        EXPECT_EQ(program.wait(), 0) << program.errorOutput();
        EXPECT_NE(welmora::Preferences(preferences).boolean("welmora.hasSeenOnboarding"), std::optional<bool>(true));
    }
}

// The first start on a desktop without a keyring: making the agent key asks the keyring to store
// it, and the keyring asks its user for a new keyring's password. The window shows meanwhile, and
// SIGTERM ends the program, which dismisses the prompt on its way out.
TEST(WelmoraWindow, ShowsWhileTheKeyringWaitsForItsUserAndEndsOnSIGTERM) {
    FakeSecretService keyring;
    ASSERT_TRUE(keyring.ready());
    TempDir home;
    welmora::Preferences(home / "config/welmora/preferences.json").setInteger("serverPort", 0);
    home.write("vault/Welcome.md", "# Welcome\n\nHello.\n");
    const fs::path painted = home / "painted";
    BackgroundWelmora program({(home / "vault").string()}, home.path(),
                              {std::string(welmora::kFirstPaintFileVariable) + "=" + painted.string(), "WELMORA_API_KEY=",
                               "DBUS_SESSION_BUS_ADDRESS=" + keyring.busAddress()});
    ASSERT_GT(program.pid(), 0);
    ASSERT_TRUE(waitForFile(painted, program)) << program.errorOutput();
    ASSERT_TRUE(FakeSecretService::waitUntil([&] { return keyring.promptsShown() == 1; }))
        << testing::PrintToString(keyring.calls());
    const auto accounts = keyring.searchedAccounts();
    EXPECT_NE(std::find(accounts.begin(), accounts.end(), "api-key"), accounts.end()) << testing::PrintToString(accounts);
    EXPECT_EQ(visibleWindows(program.pid()).size(), 1u);

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0) << program.errorOutput();
    EXPECT_EQ(keyring.promptsDismissed(), 1);
}

// The status of GET `path` on the window's local server at `port` with `key` (none: no key);
// 0 while nothing answers there.
int statusOf(int port, const std::string& path, const std::optional<std::string>& key = std::nullopt) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(5);
    client.set_read_timeout(30);
    httplib::Headers headers;
    if (key) headers.emplace("Authorization", "Bearer " + *key);
    const auto answer = client.Get(path, headers);
    return answer ? answer->status : 0;
}

// The keyring holds the agent key, but will not give it: its keyring is locked and the user
// dismisses the prompt to unlock it, or the keyring fails to answer. That key is no missing key:
// the window makes one for this run alone and shows it on the key sheet, which says so, and
// stores nothing over the one its agents use, even where the keyring would take a new item. When
// the user unlocks the keyring, the window waits for that and serves the stored key.
TEST(WelmoraWindow, AnAgentKeyTheKeyringWillNotGiveIsNeverReplaced) {
    const std::string stored = "wm_the_key_agents_were_set_up_with";
    struct Case {
        const char* name;
        FakeSecretService::Keyring keyring;
        bool served;  // the stored key is the one in use
    };
    const Case cases[] = {
        {"the unlock dismissed", {.lockedItem = {{"api-key", stored}}, .unlockGranted = false, .defaultKeyring = true}, false},
        {"a keyring that fails",
         {.lockedItem = {{"api-key", stored}}, .unlockGranted = true, .defaultKeyring = true, .failingSearches = true},
         false},
        {"the unlock granted", {.lockedItem = {{"api-key", stored}}, .unlockGranted = true, .defaultKeyring = true}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSecretService keyring(c.keyring);
        ASSERT_TRUE(keyring.ready());
        TempDir home;
        const int port = welmora::testing::freeLoopbackPort();
        welmora::Preferences(home / "config/welmora/preferences.json").setInteger("serverPort", port);
        welmora::Preferences(home / "config/welmora/preferences.json").setBoolean("welmora.hasSeenOnboarding", true);
        home.write("vault/Welcome.md", "# Welcome\n");
        const fs::path painted = home / "painted";
        BackgroundWelmora program({(home / "vault").string()}, home.path(),
                                  {std::string(welmora::kFirstPaintFileVariable) + "=" + painted.string(), "WELMORA_API_KEY=",
                                   "DBUS_SESSION_BUS_ADDRESS=" + keyring.busAddress()});
        ASSERT_TRUE(waitForFile(painted, program)) << program.errorOutput();
        if (c.served) {
            // The keyring is asked to unlock, and the server comes up with the key it held.
            ASSERT_TRUE(FakeSecretService::waitUntil([&] { return statusOf(port, "/api/v1/vault", stored) == 200; }))
                << program.errorOutput();
            EXPECT_EQ(visibleWindows(program.pid()).size(), 1u) << "no new key to show";
        } else {
            // The new key's sheet shows once the key is made, the server with it.
            std::vector<std::string> windows;
            ASSERT_TRUE(FakeSecretService::waitUntil([&] {
                windows = visibleWindows(program.pid());
                return windows.size() == 2;
            })) << program.errorOutput();
            EXPECT_TRUE(windowName(windows[0]) == "API Key" || windowName(windows[1]) == "API Key");
            ASSERT_TRUE(FakeSecretService::waitUntil([&] { return statusOf(port, "/health") == 200; }));
            EXPECT_EQ(statusOf(port, "/api/v1/vault", stored), 401) << "the key of this run is another";
        }
        EXPECT_EQ(keyring.unlocksAsked(), c.keyring.failingSearches ? 0 : 1);
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait(), 0) << program.errorOutput();
        EXPECT_EQ(keyring.secretOf("api-key"), stored);
        const auto calls = keyring.calls();
        EXPECT_EQ(std::find(calls.begin(), calls.end(), "CreateItem"), calls.end()) << ::testing::PrintToString(calls);
    }
}

// With the agent key in the environment nothing asks the keyring for one, nor stores one; the
// other secrets are asked for only once the first page is painted, so starting the keyring
// (a D-Bus service, on a fresh session its daemon) does not hold up the first page.
TEST(WelmoraWindow, AnAgentKeyFromTheEnvironmentIsNeverLookedUpOrStored) {
    FakeSecretService keyring;
    ASSERT_TRUE(keyring.ready());
    TempDir home;
    const fs::path painted = home / "painted";
    auto started = startOnOneNoteVault(home, painted, {"DBUS_SESSION_BUS_ADDRESS=" + keyring.busAddress()});
    BackgroundWelmora& program = *started;
    ASSERT_TRUE(waitForFile(painted, program)) << program.errorOutput();
    // The other secrets (an AI provider's key) are still looked up, in the background.
    ASSERT_TRUE(FakeSecretService::waitUntil([&] { return !keyring.searchedAccounts().empty(); }));
    std::istringstream paintedLine(welmora::files::readFile(painted));
    std::string label;
    long long paintedAt = 0;
    paintedLine >> label >> paintedAt;
    ASSERT_EQ(label, "first-paint");
    ASSERT_TRUE(keyring.firstCallAt().has_value());
    EXPECT_GE(*keyring.firstCallAt(), paintedAt) << "the keyring was asked before the first page was painted";
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0) << program.errorOutput();
    const auto accounts = keyring.searchedAccounts();
    EXPECT_EQ(std::find(accounts.begin(), accounts.end(), "api-key"), accounts.end()) << testing::PrintToString(accounts);
    EXPECT_EQ(keyring.promptsShown(), 0);
}

// Whether process `pid` runs (not ended, nor ended and waiting to be reaped).
bool running(int pid) {
    const std::string stat = welmora::files::tryReadTextFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The lowest descriptor number process `pid` has free.
rlim_t lowestFreeDescriptor(int pid) {
    std::set<int> open;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) open.insert(std::stoi(entry.path().filename()));
    rlim_t free = 0;
    while (open.contains(static_cast<int>(free))) ++free;
    return free;
}

// Waits until the descriptors `pid` holds stay the same for a while (the indexes kept aside after
// the vault was read, the pages' processes started): then what opens files is what the test asks.
void waitForSteadyDescriptors(int pid) {
    for (rlim_t last = lowestFreeDescriptor(pid), steady = 0; steady < 10; ++steady) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const rlim_t now = lowestFreeDescriptor(pid);
        if (now != last) steady = 0;
        last = now;
    }
}

// The window short of descriptors (its limit a few above what it holds) while four agents append
// to a note over its local server: their writes and the window's readings fail and succeed by
// turns, and each failure is a message, a burst of them. The window stays up through it (it died
// of replacing toasts libadwaita was still bringing in), serves again once descriptors are back,
// and ends cleanly on SIGTERM.
TEST(WelmoraWindow, ShortOfDescriptorsWhileAgentsAppendTheWindowStaysUp) {
    if (welmora::testing::programsSanitized()) {
        // The sanitizers' check of an object's type tests its memory through a pipe, which needs
        // the descriptors this test takes away; the window's messages are tested in this process
        // (WindowFrameTest).
        GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own; run against the optimized programs";
    }
    TempDir home;
    const int port = welmora::testing::freeLoopbackPort();
    welmora::Preferences(home / "config/welmora/preferences.json").setInteger("serverPort", port);
    welmora::Preferences(home / "config/welmora/preferences.json").setBoolean("welmora.hasSeenOnboarding", true);
    home.write("vault/Log.md", "# Log\n");
    home.write("vault/Welcome.md", "# Welcome\n");
    const fs::path painted = home / "painted";
    const std::string key = "wm_test_key_from_the_environment";
    BackgroundWelmora program({(home / "vault").string()}, home.path(),
                              {std::string(welmora::kFirstPaintFileVariable) + "=" + painted.string(), "WELMORA_API_KEY=" + key});
    ASSERT_TRUE(waitForFile(painted, program)) << program.errorOutput();
    ASSERT_TRUE(FakeSecretService::waitUntil([&] { return statusOf(port, "/api/v1/vault", key) == 200; })) << program.errorOutput();
    waitForSteadyDescriptors(program.pid());

    // Four agents, each on a connection of its own made before the shortage.
    const httplib::Headers bearer = {{"Authorization", "Bearer " + key}};
    std::vector<std::unique_ptr<httplib::Client>> clients;
    for (int agent = 0; agent < 4; ++agent) {
        clients.push_back(std::make_unique<httplib::Client>("127.0.0.1", port));
        clients.back()->set_keep_alive(true);
        clients.back()->set_connection_timeout(10);
        clients.back()->set_read_timeout(60);
        const auto res = clients.back()->Get("/api/v1/vault", bearer);
        ASSERT_TRUE(res && res->status == 200);
    }
    waitForSteadyDescriptors(program.pid());

    rlimit before{};
    ASSERT_EQ(::prlimit(program.pid(), RLIMIT_NOFILE, nullptr, &before), 0);
    std::atomic<int> answered = 0;
    std::atomic<int> made = 0;
    for (const rlim_t spare : {2, 4, 3, 6, 1, 8}) {
        rlimit lowered = before;
        lowered.rlim_cur = lowestFreeDescriptor(program.pid()) + spare;
        ASSERT_EQ(::prlimit(program.pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);
        std::vector<std::thread> agents;
        for (int agent = 0; agent < 4; ++agent) {
            agents.emplace_back([&, agent] {
                httplib::Client& client = *clients[agent];
                for (int i = 0; i < 15 && running(program.pid()); ++i) {
                    const std::string line = "agent " + std::to_string(agent) + " line " + std::to_string(i) + "\\n";
                    const auto res = client.Put("/api/v1/notes/Log.md", bearer, R"({"content":")" + line + R"(","mode":"append"})",
                                                "application/json");
                    if (!res) continue;
                    ++answered;
                    made += res->status == 200;
                }
            });
        }
        for (std::thread& agent : agents) agent.join();
        ASSERT_TRUE(running(program.pid())) << "the window died\n" << program.errorOutput();
        ASSERT_EQ(::prlimit(program.pid(), RLIMIT_NOFILE, &before, nullptr), 0);
    }
    EXPECT_GT(answered.load(), 0);
    EXPECT_LT(made.load(), answered.load()) << "the shortage refused none of the writes";

    // Descriptors back: the window serves and shows its window, and ends as asked.
    EXPECT_TRUE(FakeSecretService::waitUntil([&] { return statusOf(port, "/api/v1/vault", key) == 200; }));
    EXPECT_EQ(visibleWindows(program.pid()).size(), 1u);
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0) << program.errorOutput();
    const std::string said = program.errorOutput();
    EXPECT_EQ(said.find("CRITICAL"), std::string::npos) << said;
    EXPECT_EQ(said.find("g_object_unref"), std::string::npos) << said;
    EXPECT_EQ(said.find("invalid unclassed pointer"), std::string::npos) << said;
}

}  // namespace
