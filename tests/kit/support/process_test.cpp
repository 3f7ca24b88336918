/*
 * Runs process::run end to end with real system programs: arguments passed without a shell, large
 * input and output on both streams, exit codes versus signals, timeouts, environment and
 * working-directory options, start failures and the output cap. findInPath and findProgram are
 * checked against temporary folders built with TempDir. The stop tests request a stop through a
 * std::stop_source from a second thread. A "ready" file, which the child writes in its working
 * directory, is the handshake that tells that thread the child is under way.
 */
#include "kit/support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stop_token>
#include <thread>

namespace process = welmora::process;
namespace fs = std::filesystem;
using welmora::testing::TempDir;
using namespace std::chrono_literals;

TEST(Process, ArgumentsReachTheProgramVerbatimWithoutAShell) {
    // The format "%s|" is reused for each argument, so every argument comes back followed by "|",
    // the empty one included. Quotes, "$", ";" and backticks arrive unexpanded because no shell
    // reads them.
    auto r = process::run("/usr/bin/printf", {"%s|", "a b", "$HOME", ";rm -rf x", "`id`", ""});
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(r.output, "a b|$HOME|;rm -rf x|`id`||");
}

TEST(Process, LargeInputAndOutputOnBothStreamsDoNotStall) {
    std::string input(3 * 1024 * 1024, 'x');
    auto r = process::run("/bin/sh", {"-c", "cat; head -c 2000000 /dev/zero >&2; echo done"}, {.input = input});
    EXPECT_TRUE(r.succeeded());
    // cat echoes all 3 MiB of input and "done\n" adds 5 bytes, so the output is 3145728 + 5 bytes,
    // while 2000000 bytes go to standard error.
    EXPECT_EQ(r.output.size(), input.size() + 5);
    EXPECT_EQ(r.errorOutput.size(), 2000000u);
}

TEST(Process, StandardInputIsEmptyWithoutInput) {
    auto r = process::run("/bin/cat", {});
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(r.output, "");
}

TEST(Process, ChildThatStopsReadingDoesNotKillTheCaller) {
    std::string input(8 * 1024 * 1024, 'y');
    // The shell closes its standard input at once, so most of the 8 MiB can never be written. The
    // run must still return the child's own exit code and output instead of ending the test
    // process.
    auto r = process::run("/bin/sh", {"-c", "exec 0<&-; echo ok"}, {.input = input});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, "ok\n");
}

TEST(Process, ExitStatusSignalAndTimeout) {
    auto exited = process::run("/bin/sh", {"-c", "echo oops >&2; exit 3"});
    EXPECT_EQ(exited.exitCode, 3);
    EXPECT_EQ(exited.errorOutput, "oops\n");
    EXPECT_FALSE(exited.succeeded());

    // The shell signals itself, so there is no exit code: exitCode is -1 and signal carries
    // SIGTERM.
    auto killed = process::run("/bin/sh", {"-c", "kill -TERM $$"});
    EXPECT_EQ(killed.exitCode, -1);
    EXPECT_EQ(killed.signal, SIGTERM);

    // sleep would run 30 seconds. After the 200 ms timeout it is killed with SIGKILL and the
    // result is marked timedOut.
    auto slow = process::run("/bin/sleep", {"30"}, {.timeout = 200ms});
    EXPECT_TRUE(slow.timedOut);
    EXPECT_EQ(slow.signal, SIGKILL);
    EXPECT_FALSE(slow.succeeded());
}

TEST(Process, EnvironmentAndWorkingDirectory) {
    TempDir dir;
    process::Options options;
    // A value holding a space and an override of HOME both reach the child unchanged. pwd reports
    // the working directory set below.
    options.environment = {"WELMORA_PROBE=1 2", "HOME=/nowhere"};
    options.workingDirectory = dir.path();
    auto r = process::run("/bin/sh", {"-c", "echo \"$WELMORA_PROBE|$HOME|$(pwd)\""}, options);
    EXPECT_EQ(r.output, "1 2|/nowhere|" + dir.path().string() + "\n");
}

TEST(Process, RemovedVariablesAreNotInherited) {
    ::setenv("WELMORA_PROBE_GONE", "inherited", 1);
    ::setenv("WELMORA_PROBE_KEPT", "inherited", 1);
    process::Options options;
    options.removeFromEnvironment = {"WELMORA_PROBE_GONE"};
    // ${VAR-unset} prints "unset" only when the variable is absent, not when it is empty. So the
    // first field shows the variable was removed from what the child inherits, and the second
    // shows that other variables still pass through.
    auto r = process::run("/bin/sh", {"-c", "echo \"${WELMORA_PROBE_GONE-unset}|$WELMORA_PROBE_KEPT\""}, options);
    ::unsetenv("WELMORA_PROBE_GONE");
    ::unsetenv("WELMORA_PROBE_KEPT");
    EXPECT_EQ(r.output, "unset|inherited\n");
}

TEST(Process, FailuresToStartAndOversizedOutputThrow) {
    // A program that cannot be started throws instead of returning a failed Result.
    EXPECT_THROW(process::run("/nonexistent/program", {}), process::ProcessError);
    process::Options small;
    small.maxOutputBytes = 1000;
    // head writes 100000 bytes against a cap of 1000, which throws instead of returning truncated
    // output.
    EXPECT_THROW(process::run("/usr/bin/head", {"-c", "100000", "/dev/zero"}, small), process::ProcessError);
}

TEST(Process, FindInPath) {
    auto sh = process::findInPath("sh");
    ASSERT_TRUE(sh.has_value());
    EXPECT_EQ(sh->filename(), "sh");
    EXPECT_FALSE(process::findInPath("welmora-no-such-program").has_value());
    // A name containing a slash is not searched for in PATH.
    EXPECT_FALSE(process::findInPath("bin/sh").has_value());
}

TEST(Process, FindProgramTriesTheGivenFoldersInOrderThenPath) {
    TempDir dir;
    dir.write("first/tool", "#!/bin/sh\n");
    dir.write("second/tool", "#!/bin/sh\n");
    // second/sh is left without the execute bit, so the later lookup of "sh" passes over it.
    dir.write("second/sh", "not executable");
    fs::permissions(dir / "second/tool", fs::perms::owner_exec, fs::perm_options::add);
    // "first/tool" is not executable, so the second folder's is found.
    EXPECT_EQ(process::findProgram("tool", {dir / "missing", dir / "first", dir / "second"}), dir / "second/tool");
    fs::permissions(dir / "first/tool", fs::perms::owner_exec, fs::perm_options::add);
    EXPECT_EQ(process::findProgram("tool", {dir / "first", dir / "second"}), dir / "first/tool");
    // Nothing executable in the folders: $PATH is searched.
    EXPECT_EQ(process::findProgram("sh", {dir / "second"}), process::findInPath("sh"));
    EXPECT_FALSE(process::findProgram("welmora-no-such-program", {dir / "second"}).has_value());
    // A name with a slash is refused, even though dir/second/tool exists and is executable.
    EXPECT_FALSE(process::findProgram("second/tool", {dir.path()}).has_value());
}

TEST(Process, AStopRequestEndsTheChildOrKeepsItFromStarting) {
    struct Case {
        const char* name;
        bool stopFirst;  // asked to stop before run() starts
    };
    // Each case gets its own folder and stop source, so a "ready" file from one case cannot
    // satisfy the other.
    for (const Case c : {Case{"while it runs", false}, Case{"before the start", true}}) {
        TempDir dir;
        std::stop_source source;
        // With the stop requested up front, the stopper thread falls straight through, and run()
        // must not start the child at all.
        if (c.stopFirst) source.request_stop();
        // Stops the run once the child (a shell waiting on a child of its own) is under way.
        std::jthread stopper([&dir, &source, stopFirst = c.stopFirst](std::stop_token) {
            while (!stopFirst && !fs::exists(dir / "ready")) std::this_thread::sleep_for(1ms);
            source.request_stop();
        });
        // The shell puts sleep in the background, so the stop has a grandchild to end as well. ":
        // > ready" is the handshake the stopper polls for.
        auto r = process::run("/bin/sh", {"-c", "sleep 3600 & : > ready; wait"},
                              {.workingDirectory = dir.path(), .stop = source.get_token()});
        EXPECT_TRUE(r.stopped) << c.name;
        EXPECT_FALSE(r.succeeded()) << c.name;
        EXPECT_EQ(fs::exists(dir / "ready"), !c.stopFirst) << c.name;
        // A child that never started has no signal (0). One stopped mid-run died of SIGTERM.
        EXPECT_EQ(r.signal, c.stopFirst ? 0 : SIGTERM) << c.name;
    }
}

// Stops `script` (a shell command) once it has written "ready" in `dir`.
process::Result runUntilStopped(const TempDir& dir, const std::string& script) {
    // The stopper thread is declared before run() is called, so it is joined only after run() has
    // returned its result.
    std::stop_source source;
    std::jthread stopper([&dir, &source](std::stop_token) {
        while (!fs::exists(dir / "ready")) std::this_thread::sleep_for(1ms);
        source.request_stop();
    });
    return process::run("/bin/sh", {"-c", script}, {.workingDirectory = dir.path(), .stop = source.get_token()});
}

TEST(Process, AStoppedGroupMayCleanUpAndWhatLingersIsKilled) {
    // Asked to end first, the child cleans up and exits of its own accord.
    TempDir polite;
    // The TERM trap writes "cleaned" and exits 3, so the result carries that exit code rather than
    // a signal.
    process::Result cleaned = runUntilStopped(polite, "trap 'echo done > cleaned; exit 3' TERM; : > ready; while :; do sleep 0.05; done");
    EXPECT_TRUE(cleaned.stopped);
    EXPECT_EQ(cleaned.exitCode, 3);
    EXPECT_EQ(polite.read("cleaned"), "done\n");

    // A program of the group that ignores the request is killed once the grace is over, with
    // the child that started it; run() returns only then.
    TempDir stubborn;
    // trap '' makes the shell ignore TERM, and the backgrounded sleep inherits that. The sleep's
    // pid is saved so the test can look for it afterwards.
    process::Result killed = runUntilStopped(stubborn, "trap '' TERM; sleep 3600 & echo $! > lingering; : > ready; wait");
    EXPECT_TRUE(killed.stopped);
    EXPECT_EQ(killed.signal, SIGKILL);
    const pid_t lingering = std::stoi(stubborn.read("lingering"));
    // Killed, at most left for its new parent to reap.
    bool gone = false;
    // Polls up to 500 times, 10 ms apart (about 5 seconds), until the pid has vanished or is a
    // zombie.
    for (int i = 0; i < 500 && !gone; ++i) {
        std::ifstream stat("/proc/" + std::to_string(lingering) + "/stat");
        std::string line;
        // The state letter follows the ") " that closes the command name. rfind finds the last ")"
        // in case the name itself holds one.
        gone = !std::getline(stat, line) || line.substr(line.rfind(')') + 2, 1) == "Z";
        if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone);
}
