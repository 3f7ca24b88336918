#pragma once
// Starts a peer or the program itself as a child of a benchmark: an argument vector (no shell),
// the benchmark's environment plus some entries, standard input from /dev/null and standard
// output and error into files, so no pipe reader slows the child down.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace welmora {

// The child's process id; exits the benchmark when the program cannot be started.
pid_t spawnChild(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& extraEnvironment, const std::filesystem::path& output,
                 const std::filesystem::path& errorOutput);

// A child started as spawnChild starts it, its output in `log` and its errors in `log` plus
// ".err", that runs until stop() or until it goes out of scope (SIGTERM, then waited for).
class ChildProcess {
public:
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& extraEnvironment, const std::filesystem::path& log);
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Sends SIGTERM and waits for the child to end; the seconds that took (0 once stopped).
    double stop();

private:
    pid_t pid_ = -1;
};

}  // namespace welmora
