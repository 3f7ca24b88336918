/*
 * Spawns a program with stdin and stdout on /dev/null and waits for it. It reports the wall time,
 * or -1 on failure.
 */
#include "support/timed_run.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

extern char** environ;

namespace welmora {

double timedRun(const std::filesystem::path& program, const std::vector<std::string>& arguments, int maxStatus) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::string programText = program.string();
    // argv needs writable char pointers, so the arguments are copied into strings that outlive the
    // spawn.
    std::vector<std::string> texts = arguments;
    std::vector<char*> argv = {programText.data()};
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    int status = 0;
    // The clock starts before posix_spawn, so the spawn's own cost is in the figure.
    auto start = std::chrono::steady_clock::now();
    int spawned = posix_spawn(&pid, programText.c_str(), &actions, nullptr, argv.data(), environ);
    if (spawned == 0) {
        // A wait interrupted by a signal is retried, so the child's exit is still collected.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    posix_spawn_file_actions_destroy(&actions);
    // A child killed by a signal fails too, as WIFEXITED is false for it.
    if (spawned != 0 || !WIFEXITED(status) || WEXITSTATUS(status) > maxStatus) return -1;
    return elapsed;
}

}  // namespace welmora
