/*
 * Starts child programs with posix_spawn, from an argument vector and the benchmark's environment
 * plus extra entries, and stops them with SIGTERM and a wait. spawnChild builds null-terminated
 * argv and envp arrays whose pointers point into its local strings, so those strings must stay
 * alive until posix_spawn returns. ChildProcess owns one pid from construction and gives it up in
 * stop(), which its destructor also calls.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace welmora {

pid_t spawnChild(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& extraEnvironment, const std::filesystem::path& output,
                 const std::filesystem::path& errorOutput) {
    // argv[0] is the program's own path, followed by the caller's arguments.
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    // Extra entries come after the inherited ones, so a name present in both appears twice in
    // envp.
    env.insert(env.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Output and error files are created or truncated with mode 0600, so each run starts with
    // empty logs.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        std::fprintf(stderr, "cannot start %s\n", program.c_str());
        std::exit(1);
    }
    return pid;
}

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                           const std::vector<std::string>& extraEnvironment, const std::filesystem::path& log)
    : pid_(spawnChild(program, arguments, extraEnvironment, log, log.string() + ".err")) {}

double ChildProcess::stop() {
    // stop() sets pid_ to -1, so a second call, or the destructor after an explicit stop, does
    // nothing and reports 0 seconds.
    if (pid_ < 0) return 0;
    const auto start = std::chrono::steady_clock::now();
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace welmora
