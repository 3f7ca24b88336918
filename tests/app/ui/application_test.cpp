// The real program with a display: `welmora <vault>` starts the window program in its place, which
// shows one window and ends cleanly when asked to by a signal.
#include "app/ui/first_paint.hpp"
#include "kit/support/files.hpp"
#include "kit/support/preferences.hpp"
#include "kit/support/process.hpp"
#include "support/fake_secret_service.hpp"
#include "support/temp_dir.hpp"
#include "support/welmora_run.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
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

// The web process of `pid`'s pages, once it runs: a process named WebKitWebProcess descending
// from `pid` (through the sandbox's own processes).
std::optional<int> pageProcessOf(int pid) {
    auto parentOf = [](int child) -> int {
        std::string stat = welmora::files::tryReadTextFile("/proc/" + std::to_string(child) + "/stat").value_or("");
        auto close = stat.rfind(')');
        if (close == std::string::npos) return 0;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        int parent = 0;
        rest >> state >> parent;
        return parent;
    };
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::string comm = welmora::files::tryReadTextFile(entry.path() / "comm").value_or("");
        if (comm.rfind("WebKitWebProces", 0) != 0) continue;
        const int candidate = std::stoi(name);
        for (int up = parentOf(candidate), hops = 0; up > 1 && hops < 8; up = parentOf(up), ++hops) {
            if (up == pid) return candidate;
        }
    }
    return std::nullopt;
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
    // The save key is the window's, so it can overtake keys still on their way to the editor's
    // page; it is pressed again until the save holds them all.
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
}

// A termination request whose unsaved text can be saved nowhere (the note changed on disk, and
// neither the data folder nor the folders it falls back to can be made): the text itself goes to
// standard error, whole, and the program ends with status 1.
TEST(WelmoraWindow, ATerminationRequestWithNowhereToKeepTheTextPrintsItAndFails) {
    TempDir home;
    welmora::Preferences(home / "config/welmora/preferences.json").setInteger("serverPort", 0);
    welmora::Preferences(home / "config/welmora/preferences.json").setBoolean("welmora.hasSeenOnboarding", true);
    home.write("vault/Plan.md", "# Plan\n");
    // Files where the folders recovered text would go: below the data, runtime and cache folders.
    home.write("data/welmora/recovered", "in the way");
    home.write("run/welmora/recovered", "in the way");
    home.write("cache/welmora/recovered", "in the way");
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
    EXPECT_EQ(program.wait(), 1) << program.errorOutput();
    EXPECT_EQ(welmora::files::readFile(home / "vault/Plan.md"), "# Plan\n\ntheirs\n");
    const std::string said = program.errorOutput();
    EXPECT_NE(said.find("the unsaved text of Plan.md could not be kept: "), std::string::npos) << said;
    const std::size_t start = said.find("----- Plan.md -----\n# Plan\nq");
    ASSERT_NE(start, std::string::npos) << said;
    EXPECT_NE(said.find("\n----- Plan.md -----\n", start + 20), std::string::npos) << said;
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

}  // namespace
