#pragma once
// Runs the built `welmora` executable the way the command-line tests need it: with HOME and the
// XDG folders inside a test folder, so nothing the program creates lands in the user's.
#include "kit/support/process.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace welmora::testing {

// The programs the tests run: those of this build, or those of the folder named by
// WELMORA_TEST_PROGRAMS (an optimized build's folder, as `make test` runs the process tests a
// second time against the programs users get).
const char* welmoraProgram();
const char* thumbnailerProgram();
// Whether those programs are this build's and this build runs under the sanitizers: their
// runtime then needs descriptors of its own to check an object's type, so a test that takes every
// descriptor away from them can only run against the optimized programs.
bool programsSanitized();

// HOME, XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_DOCUMENTS_DIR point below `home`; entries of
// `environment` ("NAME=value") are added and replace those defaults of the same name.
process::Result runWelmora(const std::vector<std::string>& args, const std::filesystem::path& home,
                           const std::vector<std::string>& environment = {},
                           std::optional<std::filesystem::path> workingDirectory = std::nullopt);

}  // namespace welmora::testing

namespace welmora::testing {

// The built `welmora` running in the background with the environment of runWelmora; standard
// output and standard error go to files below `home`. The destructor kills it if it still runs.
class BackgroundWelmora {
public:
    // `launcher`, when given, is a program and its arguments that start `welmora` in its stead
    // (as "prlimit --nofile=N:N" does, with a descriptor limit of its own).
    BackgroundWelmora(const std::vector<std::string>& args, const std::filesystem::path& home,
                      const std::vector<std::string>& environment = {}, const std::vector<std::string>& launcher = {});
    ~BackgroundWelmora();
    BackgroundWelmora(const BackgroundWelmora&) = delete;
    BackgroundWelmora& operator=(const BackgroundWelmora&) = delete;

    // Waits until standard error holds `text` (or the program ended, or a minute passed);
    // whether it does.
    bool waitForError(const std::string& text) const;
    // Waits until the program listens on TCP `port` (or ended, or a minute passed); whether it
    // does. The servers print their banner before their listener opens: a client that connects
    // as soon as it reads the banner can be refused.
    bool waitForListener(int port) const;
    std::string errorOutput() const;
    std::string output() const;
    void signal(int number) const;
    // The process id, or -1 when the program could not be started.
    int pid() const { return pid_; }
    // Waits for the program to end (killing it after a minute) and gives its exit status, or
    // 128 + the signal that ended it.
    int wait();

private:
    // Whether the program has ended (it stays waitable for wait()).
    bool ended() const;

    int pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path outPath_;
    std::filesystem::path errPath_;
};

// `welmora ARGS --port N` in the background, N a loopback port that was free a moment before,
// once it listens there; `port` is set to N. Another process may take the port first (a
// connection of another test's client can have it as its own end): the program then ends saying
// so, and the start is tried again on another port, up to five times. Gives the last start.
std::unique_ptr<BackgroundWelmora> startListening(std::vector<std::string> args, const std::filesystem::path& home,
                                                  const std::vector<std::string>& environment, int& port,
                                                  const std::vector<std::string>& launcher = {});

}  // namespace welmora::testing
