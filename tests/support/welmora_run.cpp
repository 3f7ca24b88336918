/*
 * Starts the welmora program for tests, either to completion through process::run or in the
 * background through posix_spawn with its output sent to files in the test's home. Both ways build
 * the child's environment with welmoraEnvironment, which points HOME and the XDG folders into the
 * test's home and lets the test's own entries override them by name. BackgroundWelmora keeps the
 * child's pid and, once wait has run, its status; ended, waitForError and waitForListener poll
 * without reaping, and the destructor kills and reaps a child never waited for. startListening
 * tries again on new ports when the server reports it stopped.
 */
#include "support/welmora_run.hpp"

#include "support/free_port.hpp"
#include "support/process_sockets.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

extern char** environ;

namespace welmora::testing {

namespace {

// The name part of a NAME=value entry; an entry without '=' is its whole text.
std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::string programIn(const char* name, const char* built) {
    const char* folder = std::getenv("WELMORA_TEST_PROGRAMS");
    // An unset or empty WELMORA_TEST_PROGRAMS keeps the built path; set to a folder, the program
    // is that folder joined with the name.
    if (!folder || !*folder) return built;
    return (std::filesystem::path(folder) / name).string();
}

}  // namespace

const char* welmoraProgram() {
    // Resolved once per process; the returned pointer stays valid because the string is static.
    static const std::string path = programIn("welmora", WELMORA_EXE);
    return path.c_str();
}

// True only in an address-sanitized build of these tests and only when the programs are the built
// ones, not taken from WELMORA_TEST_PROGRAMS.
bool programsSanitized() {
#ifdef __SANITIZE_ADDRESS__
    const char* others = std::getenv("WELMORA_TEST_PROGRAMS");
    return others == nullptr || *others == '\0';
#else
    return false;
#endif
}

const char* thumbnailerProgram() {
    static const std::string path = programIn("welmora-thumbnailer", WELMORA_THUMBNAILER_EXE);
    return path.c_str();
}

static std::vector<std::string> welmoraEnvironment(const std::filesystem::path& home, const std::vector<std::string>& environment) {
    std::vector<std::string> merged{"HOME=" + (home / "home").string(),
                                    "XDG_CONFIG_HOME=" + (home / "config").string(),
                                    "XDG_DATA_HOME=" + (home / "data").string(),
                                    "XDG_CACHE_HOME=" + (home / "cache").string(),
                                    "XDG_DOCUMENTS_DIR=" + (home / "documents").string()};
    for (const auto& entry : environment) {
        bool replaced = false;
        for (auto& existing : merged) {
            // Every entry of the same name is replaced and an entry with a new name is appended,
            // e.g. {"HOME=/x", "LANG=C"} replaces HOME and adds LANG.
            if (nameOf(existing) == nameOf(entry)) {
                existing = entry;
                replaced = true;
            }
        }
        if (!replaced) merged.push_back(entry);
    }
    return merged;
}

static std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

process::Result runWelmora(const std::vector<std::string>& args, const std::filesystem::path& home,
                           const std::vector<std::string>& environment,
                           std::optional<std::filesystem::path> workingDirectory) {
    process::Options options;
    options.environment = welmoraEnvironment(home, environment);
    options.workingDirectory = std::move(workingDirectory);
    return process::run(welmoraProgram(), args, options);
}

BackgroundWelmora::BackgroundWelmora(const std::vector<std::string>& args, const std::filesystem::path& home,
                                     const std::vector<std::string>& environment, const std::vector<std::string>& launcher)
    : outPath_(home / "background.out"), errPath_(home / "background.err") {
    std::filesystem::create_directories(home);
    // The inherited environment with the test's entries replacing those of the same name.
    std::vector<std::string> entries = welmoraEnvironment(home, environment);
    std::vector<std::string> env;
    // Inherited entries whose names the merged list sets are dropped before the merged list is
    // appended, so each such name appears once.
    for (char** e = environ; *e; ++e) {
        std::string_view entry = *e;
        bool replaced = false;
        for (const auto& own : entries) replaced = replaced || nameOf(own) == nameOf(entry);
        if (!replaced) env.emplace_back(entry);
    }
    env.insert(env.end(), entries.begin(), entries.end());
    // Launcher words come first and the program path follows them as arguments; with an empty
    // launcher welmora runs directly.
    std::vector<std::string> argv = launcher;
    argv.emplace_back(welmoraProgram());
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp;
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv.front() must be a path; on failure pid_ is -1,
    // ended() reports true and wait() returns -1.
    if (posix_spawn(&pid, argv.front().c_str(), &actions, nullptr, argp.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    pid_ = pid;
}

BackgroundWelmora::~BackgroundWelmora() {
    // Only a child never collected by wait is killed and reaped here, so none is left running
    // after the test.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

bool BackgroundWelmora::ended() const {
    if (pid_ <= 0 || status_) return true;
    siginfo_t info{};
    // WNOWAIT leaves the child unreaped so wait can still collect its status; si_pid stays 0 while
    // it runs because info starts zeroed.
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

bool BackgroundWelmora::waitForError(const std::string& text) const {
    // 6000 rounds of 10 ms: about a minute.
    for (int i = 0; i < 6000; ++i) {
        if (errorOutput().find(text) != std::string::npos) return true;
        if (pid_ <= 0 || status_) return false;
        // Ended: what it wrote is all there is.
        if (ended()) return errorOutput().find(text) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool BackgroundWelmora::waitForListener(int port) const {
    // The same minute; a child that ends before listening ends the search at once.
    for (int i = 0; i < 6000; ++i) {
        for (const ProcessSocket& socket : tcpSocketsOf(pid_)) {
            if (socket.listening && socket.localPort == port) return true;
        }
        if (ended()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::unique_ptr<BackgroundWelmora> startListening(std::vector<std::string> args, const std::filesystem::path& home,
                                                  const std::vector<std::string>& environment, int& port,
                                                  const std::vector<std::string>& launcher) {
    // A placeholder port argument is appended once; each attempt overwrites the last element.
    args.insert(args.end(), {"--port", ""});
    std::unique_ptr<BackgroundWelmora> program;
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = freeLoopbackPort();
        args.back() = std::to_string(port);
        // The previous attempt's object is destroyed before the next one spawns and reopens the
        // same output files.
        program.reset();
        program = std::make_unique<BackgroundWelmora>(args, home, environment, launcher);
        if (program->waitForListener(port)) return program;
        // Ended for a port taken meanwhile; any other end is the test's to see.
        if (program->errorOutput().find("server stopped: ") == std::string::npos) return program;
        // Reaps the failed attempt before a new port is tried.
        program->wait();
    }
    return program;
}

std::string BackgroundWelmora::errorOutput() const { return fileText(errPath_); }
std::string BackgroundWelmora::output() const { return fileText(outPath_); }

void BackgroundWelmora::signal(int number) const {
    // Nothing is sent once wait has collected the status, since the pid may then belong to another
    // process.
    if (pid_ > 0 && !status_) ::kill(pid_, number);
}

int BackgroundWelmora::wait() {
    if (status_) return *status_;
    if (pid_ <= 0) return -1;
    int status = 0;
    // Up to 600 checks 100 ms apart, about a minute, then SIGKILL and a blocking wait.
    for (int i = 0; i < 600; ++i) {
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) break;
        if (i == 599) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // An exit code as it is; death by a signal as 128 plus its number, e.g. SIGKILL (9) gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return *status_;
}

}  // namespace welmora::testing
