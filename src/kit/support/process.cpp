#include "kit/support/process.hpp"

#include "kit/support/file_descriptor.hpp"

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>

extern char** environ;

namespace welmora::process {

namespace {

struct Pipe {
    FileDescriptor read;
    FileDescriptor write;
};

void makePipe(Pipe& p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw ProcessError(std::string("cannot create a pipe: ") + std::strerror(errno));
    p.read.reset(fds[0]);
    p.write.reset(fds[1]);
}

// Keeps SIGPIPE blocked on this thread while writing to a child that may already have gone,
// then swallows a SIGPIPE raised meanwhile, so the write fails with EPIPE instead of ending
// the whole program.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigemptyset(&pipeSet_);
        sigaddset(&pipeSet_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipeSet_, &previous_);
    }
    ~SigpipeGuard() {
        if (!wasPending_) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                timespec zero{0, 0};
                while (sigtimedwait(&pipeSet_, nullptr, &zero) == -1 && errno == EINTR) {
                }
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t pipeSet_{};
    sigset_t previous_{};
    bool wasPending_ = false;
};

std::vector<std::string> childEnvironment(const std::vector<std::string>& overrides,
                                          const std::vector<std::string>& removed) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& r : removed) {
            if (name == r) replaced = true;
        }
        for (const auto& o : overrides) {
            if (std::string_view(o).substr(0, o.find('=')) == name) replaced = true;
        }
        if (!replaced) env.emplace_back(entry);
    }
    env.insert(env.end(), overrides.begin(), overrides.end());
    return env;
}

// How long a stopped child's process group has, after SIGTERM, before it is killed.
constexpr std::chrono::milliseconds kStopGrace{2000};

// Whether a process of the group `group` is still running (a process that has ended but was
// not yet reaped does not count).
bool groupIsRunning(pid_t group) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return true;  // cannot tell: the caller waits out the grace
    bool running = false;
    while (!running) {
        const dirent* entry = ::readdir(proc);
        if (entry == nullptr) break;
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const std::string path = std::string("/proc/") + entry->d_name + "/stat";
        const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) continue;
        char buffer[512];
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer - 1);
        if (n <= 0) continue;
        // "pid (name) state ppid pgrp ...": the name may hold anything, so read after its last ")".
        const std::string_view stat(buffer, static_cast<std::size_t>(n));
        const std::size_t close = stat.rfind(')');
        if (close == std::string_view::npos) continue;
        char state = 0;
        long parent = 0, processGroup = 0;
        const std::string rest(stat.substr(close + 1));
        if (std::sscanf(rest.c_str(), " %c %ld %ld", &state, &parent, &processGroup) != 3) continue;
        running = processGroup == group && state != 'Z' && state != 'X';
    }
    ::closedir(proc);
    return running;
}

// Waits until no process of the group that the unreaped child `leader` leads runs any more, and
// kills the group when `graceEnds` comes first. The child is not reaped here, so its id (the
// group's) cannot go to another process meanwhile.
void endGroup(pid_t leader, std::chrono::steady_clock::time_point graceEnds) {
    while (groupIsRunning(leader)) {
        if (std::chrono::steady_clock::now() >= graceEnds) {
            ::kill(-leader, SIGKILL);
            return;
        }
        ::usleep(10 * 1000);
    }
}

long remainingMillis(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<long>(left.count());
}

}  // namespace

namespace {

// The pipes of one child: its output and error output, its input when it is given any, and the
// pipe through which a stop request wakes the wait (only when the run can be stopped).
struct ChildPipes {
    Pipe out;
    Pipe err;
    Pipe in;
    Pipe stopSignal;
};

void openPipes(ChildPipes& pipes, const Options& options, bool stoppable) {
    // A stop request wakes the wait through a pipe of its own: the callback may run on any
    // thread, and a write to a pipe is safe there.
    if (stoppable) {
        makePipe(pipes.stopSignal);
        const int fd = pipes.stopSignal.write.get();
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    makePipe(pipes.out);
    makePipe(pipes.err);
    if (options.input) makePipe(pipes.in);
}

// Starts `program` with the pipes as its standard streams (no input: /dev/null), in the
// working directory asked for, with the environment asked for; answers its process id.
pid_t spawnChild(const std::string& programText, const std::vector<std::string>& arguments, const Options& options,
                 const ChildPipes& pipes, bool stoppable) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.input) {
        posix_spawn_file_actions_adddup2(&actions, pipes.in.read.get(), STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, pipes.out.write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipes.err.write.get(), STDERR_FILENO);
    if (options.workingDirectory) {
        posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory->c_str());
    }

    // The child starts with no blocked signals and default SIGPIPE handling, whatever this
    // thread had.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // A child that may be stopped leads a process group of its own, so the programs it starts
    // (git's remote helpers) go with it.
    if (stoppable) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    posix_spawnattr_setflags(&attributes, flags);

    std::string programCopy = programText;
    std::vector<char*> argv;
    argv.push_back(programCopy.data());
    std::vector<std::string> args = arguments;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = childEnvironment(options.environment, options.removeFromEnvironment);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, programText.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) throw ProcessError("cannot run " + programText + ": " + std::strerror(rc));
    return pid;
}

// What the wait for a child saw beside its output: whether its output went over the cap, and
// after a stop request, when its group is killed unless it has ended by then and whether it was.
struct Exchange {
    Result result;
    bool overCap = false;
    bool killed = false;
    std::chrono::steady_clock::time_point killAt = std::chrono::steady_clock::time_point::max();
};

// Writes what the child's input pipe takes of `pending` now; closes the pipe when all is
// written or the child closed its end (the rest of the input is then dropped).
void feedInput(FileDescriptor& input, short events, std::string_view& pending) {
    if (events & (POLLERR | POLLHUP)) {
        input.close();
        return;
    }
    ssize_t n = ::write(input.get(), pending.data(), pending.size());
    if (n > 0) {
        pending.remove_prefix(static_cast<std::size_t>(n));
        if (pending.empty()) input.close();
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        input.close();
    }
}

// Reads what one output pipe holds into `sink`; closes the pipe at its end or on an error.
// Answers whether the output is now over the cap.
bool drainOutput(FileDescriptor& output, std::string& sink, std::size_t maxBytes) {
    char buffer[65536];
    ssize_t n = ::read(output.get(), buffer, sizeof buffer);
    if (n > 0) {
        sink.append(buffer, static_cast<std::size_t>(n));
        return sink.size() > maxBytes;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) output.close();
    return false;
}

// Feeds the child its input and reads its output until both output pipes end, the time-out
// passes, the output goes over the cap, or a stopped child's grace ends.
void exchangeWithChild(pid_t pid, ChildPipes& pipes, const Options& options, bool stoppable, Exchange& exchange) {
    Result& result = exchange.result;
    std::string_view pendingInput;
    if (options.input) {
        pendingInput = *options.input;
        const int fd = pipes.in.write.get();
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        if (pendingInput.empty()) pipes.in.write.close();
    }
    auto deadline = options.timeout ? std::chrono::steady_clock::now() + *options.timeout
                                    : std::chrono::steady_clock::time_point::max();
    while (pipes.out.read || pipes.err.read) {
        pollfd fds[4];
        nfds_t count = 0;
        int outIndex = -1, errIndex = -1, inIndex = -1, stopIndex = -1;
        auto watch = [&](int& index, const FileDescriptor& fd, short events) {
            index = static_cast<int>(count);
            fds[count++] = {fd.get(), events, 0};
        };
        if (pipes.out.read) watch(outIndex, pipes.out.read, POLLIN);
        if (pipes.err.read) watch(errIndex, pipes.err.read, POLLIN);
        if (pipes.in.write) watch(inIndex, pipes.in.write, POLLOUT);
        if (stoppable && !result.stopped) watch(stopIndex, pipes.stopSignal.read, POLLIN);
        if (options.timeout && remainingMillis(deadline) == 0) {
            result.timedOut = true;
            return;
        }
        if (result.stopped && remainingMillis(exchange.killAt) == 0) {
            ::kill(-pid, SIGKILL);
            exchange.killed = true;
            return;
        }
        const auto wakeAt = std::min(deadline, exchange.killAt);
        int wait = wakeAt != std::chrono::steady_clock::time_point::max()
                       ? static_cast<int>(std::min<long>(remainingMillis(wakeAt), 60000))
                       : -1;
        int ready = ::poll(fds, count, wait);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (ready == 0) continue;
        if (stopIndex >= 0 && fds[stopIndex].revents != 0) {
            // The whole group is asked to end, so that the programs the child started can clean
            // up (git removes its lock files); what still runs after the grace is killed. Its
            // output is still read meanwhile, so that a program cleaning up never meets a
            // closed pipe.
            result.stopped = true;
            ::kill(-pid, SIGTERM);
            exchange.killAt = std::chrono::steady_clock::now() + kStopGrace;
            continue;
        }
        if (inIndex >= 0 && fds[inIndex].revents != 0) feedInput(pipes.in.write, fds[inIndex].revents, pendingInput);
        if (outIndex >= 0 && fds[outIndex].revents != 0 &&
            drainOutput(pipes.out.read, result.output, options.maxOutputBytes)) {
            exchange.overCap = true;
        }
        if (errIndex >= 0 && fds[errIndex].revents != 0 &&
            drainOutput(pipes.err.read, result.errorOutput, options.maxOutputBytes)) {
            exchange.overCap = true;
        }
        if (exchange.overCap) return;
    }
}

// Ends what still runs of the child (a stopped group gets the rest of its grace; a child that
// timed out or wrote too much is killed), reaps it and records how it ended.
void reapChild(pid_t pid, Exchange& exchange) {
    Result& result = exchange.result;
    if (result.stopped && !exchange.killed) {
        endGroup(pid, exchange.killAt);
    } else if (result.timedOut || exchange.overCap) {
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
}

}  // namespace

Result run(const std::filesystem::path& program, const std::vector<std::string>& arguments, const Options& options) {
    if (options.stop.stop_requested()) {
        Result stopped;
        stopped.stopped = true;
        return stopped;
    }
    const bool stoppable = options.stop.stop_possible();
    ChildPipes pipes;
    openPipes(pipes, options, stoppable);

    const std::string programText = program.string();
    SigpipeGuard sigpipeGuard;
    const pid_t pid = spawnChild(programText, arguments, options, pipes, stoppable);
    // The child holds its own copies of these ends now.
    pipes.out.write.close();
    pipes.err.write.close();
    pipes.in.read.close();

    std::optional<std::stop_callback<std::function<void()>>> onStop;
    if (stoppable) {
        onStop.emplace(options.stop, std::function<void()>([fd = pipes.stopSignal.write.get()] {
                           const char byte = 1;
                           [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
                       }));
    }
    Exchange exchange;
    exchangeWithChild(pid, pipes, options, stoppable, exchange);
    pipes.in.write.close();
    pipes.out.read.close();
    pipes.err.read.close();

    onStop.reset();
    reapChild(pid, exchange);
    if (exchange.overCap) throw ProcessError("the output of " + programText + " is too large");
    return exchange.result;
}

namespace {

bool isExecutableFile(const std::filesystem::path& candidate) {
    struct stat st{};
    return ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::filesystem::path> findInPath(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        std::size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        if (!dir.empty()) {
            std::filesystem::path candidate = std::filesystem::path(dir) / name;
            if (isExecutableFile(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> findProgram(const std::string& name,
                                                 const std::vector<std::filesystem::path>& folders) {
    if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    for (const auto& folder : folders) {
        std::filesystem::path candidate = folder / name;
        if (isExecutableFile(candidate)) return candidate;
    }
    return findInPath(name);
}

}  // namespace welmora::process
