#pragma once
// The command-line side of the one `welmora` executable: decides whether the arguments ask for
// a command (or "--dump FILE") and runs it, and the argument conventions every command shares.
//
// Every command comes in two halves. `parseXOptions(const Arguments&)` reads the command
// arguments into the command's `XOptions` struct, or throws UsageError when they do not fit its
// command line; `runX(const XOptions&)` does the work and gives the exit status. The command
// table joins the halves with parseThenRun, and the dispatcher alone reports usage errors.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace welmora::WelmoraCLI {

// The process arguments without the program path.
using Arguments = std::vector<std::string>;

// A command's handler takes the command arguments (those after the command word) and returns
// the exit status: 0 on success, 1 when the command failed, 2 on a usage error.
using Handler = int (*)(const Arguments& args);

// Exit statuses shared by every command.
inline constexpr int exitSuccess = 0;
inline constexpr int exitFailure = 1;
inline constexpr int exitUsage = 2;

// The arguments do not fit the command's command line. what() is the usage text (without the
// final newline); the dispatcher writes it to standard error and exits with exitUsage.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The handler of a command written as an option parser and a run:
// {"ingest", parseThenRun<parseIngestOptions, runIngest>, false}.
template <auto parse, auto run>
int parseThenRun(const Arguments& args) {
    return run(parse(args));
}

struct Command {
    std::string_view word;
    Handler handler;          // nullptr while the command is not available yet
    bool runsInBackground;    // the whole handler runs inside runBlocking (the servers)
};

// The command table (commands.cpp).
const std::vector<Command>& commands();

// Runs the command the arguments ask for and gives its exit status; nothing when the arguments
// ask for no command and the windowed application is to start.
std::optional<int> handleIfNeeded(const Arguments& args);

// Prints the reader page of one Markdown file on standard output. A file that cannot be read
// as UTF-8 text gives "welmora: cannot read <path>" on standard error and status 1.
int dumpNote(const std::string& path);

// Writes `text` to standard error as it stands (a command's own messages carry their prefix and
// final newline).
void printError(const std::string& text);

// Runs `operation` on a background thread and blocks the caller until it has finished;
// an exception thrown by the operation is rethrown here.
void runBlocking(const std::function<void()>& operation);

// The element after the first argument equal to `name`, whatever it is; nothing when `name`
// does not occur or is the last argument.
std::optional<std::string> flag(const Arguments& args, std::string_view name);

// Whether any argument equals the switch exactly ("--all", "--force", ...).
bool hasSwitch(const Arguments& args, std::string_view name);

// The "--port" value as a decimal 64-bit integer (optional sign, digits only); nothing when
// absent, empty, malformed or out of range.
std::optional<std::int64_t> portFlag(const Arguments& args);

// The first argument that does not begin with "-".
std::optional<std::string> subject(const Arguments& args);

// The subject as an absolute path (relative ones resolved against the working directory), or
// the working directory when there is no subject; lexically normal and without a trailing "/"
// ("notes/" and "./notes" give ".../notes"), so its last component is the folder's own name.
std::filesystem::path subjectFolder(const Arguments& args);

}  // namespace welmora::WelmoraCLI
