#pragma once
// Runs another program and collects what it writes: an argument vector (never a shell),
// standard input from /dev/null or from a given text through a pipe, standard output and
// standard error read together so neither pipe can fill up and stall the child.
#include "kit/support/error.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace welmora::process {

// The program could not be started, or its output went over the cap.
class ProcessError : public Error {
public:
    using Error::Error;
};

struct Options {
    // Written to the child's standard input, which is then closed; nothing: /dev/null.
    std::optional<std::string> input{};
    // Working directory of the child; nothing: the caller's.
    std::optional<std::filesystem::path> workingDirectory{};
    // "NAME=value" entries added to (or replacing those of) the inherited environment.
    std::vector<std::string> environment{};
    // Names of inherited variables the child must not see.
    std::vector<std::string> removeFromEnvironment{};
    // The child is killed when it runs longer; nothing: no limit.
    std::optional<std::chrono::milliseconds> timeout{};
    // Cap on each of standard output and standard error; over it, the child is killed and
    // run() throws.
    std::size_t maxOutputBytes = 256u * 1024 * 1024;
    // When this is asked to stop, the child and everything it started (it runs in a process
    // group of its own) are sent SIGTERM, and SIGKILL when any of them still runs two seconds
    // later; run() returns with `stopped` set once the child has ended. A stop asked for before
    // the start starts nothing.
    std::stop_token stop{};
};

struct Result {
    int exitCode = -1;     // the exit status when the child exited, else -1
    int signal = 0;        // the signal that ended the child, else 0
    bool timedOut = false;  // killed because the time-out passed
    bool stopped = false;   // killed (or never started) because `Options::stop` asked for it
    std::string output{};     // standard output
    std::string errorOutput{};  // standard error

    bool succeeded() const { return exitCode == 0 && !timedOut && !stopped; }
};

// Runs `program` (a path; no search of PATH) with `arguments` (without the program itself as
// the first element) and waits for it to end. Throws ProcessError when it cannot be started.
Result run(const std::filesystem::path& program, const std::vector<std::string>& arguments,
           const Options& options = {});

// The first executable file named `name` in the folders of $PATH, or nothing.
std::optional<std::filesystem::path> findInPath(const std::string& name);

// The first executable file named `name` in `folders`, in their order, else findInPath(name).
std::optional<std::filesystem::path> findProgram(const std::string& name,
                                                 const std::vector<std::filesystem::path>& folders);

}  // namespace welmora::process
