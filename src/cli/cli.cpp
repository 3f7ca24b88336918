#include "cli/cli.hpp"

#include <charconv>
#include <cstdio>
#include <exception>
#include <thread>

namespace welmora::WelmoraCLI {
namespace {

int runCommand(const Command& command, const Arguments& args) {
    if (!command.handler) {
        std::fprintf(stderr, "welmora: %.*s is not available yet\n", static_cast<int>(command.word.size()),
                     command.word.data());
        return exitUsage;
    }
    try {
        if (!command.runsInBackground) return command.handler(args);
        int status = exitSuccess;
        runBlocking([&] { status = command.handler(args); });
        return status;
    } catch (const UsageError& usage) {
        // The one place where a command's usage text is written.
        std::fprintf(stderr, "%s\n", usage.what());
        return exitUsage;
    } catch (const std::exception& error) {
        // Handlers report their own failures; this is the last resort for one that escaped.
        std::fprintf(stderr, "welmora: %s\n", error.what());
        return exitFailure;
    }
}

}  // namespace

std::optional<int> handleIfNeeded(const Arguments& args) {
    if (args.empty()) return std::nullopt;

    // "--dump FILE" anywhere wins over everything else; a trailing "--dump" has no effect.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--dump") continue;
        if (i + 1 < args.size()) return dumpNote(args[i + 1]);
        break;
    }

    for (const auto& command : commands()) {
        if (args.front() == command.word) return runCommand(command, Arguments(args.begin() + 1, args.end()));
    }
    return std::nullopt;
}

void printError(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void runBlocking(const std::function<void()>& operation) {
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            operation();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    worker.join();
    if (failure) std::rethrow_exception(failure);
}

std::optional<std::string> flag(const Arguments& args, std::string_view name) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] != name) continue;
        if (i + 1 < args.size()) return args[i + 1];
        return std::nullopt;
    }
    return std::nullopt;
}

bool hasSwitch(const Arguments& args, std::string_view name) {
    for (const auto& arg : args) {
        if (arg == name) return true;
    }
    return false;
}

std::optional<std::int64_t> portFlag(const Arguments& args) {
    auto value = flag(args, "--port");
    if (!value || value->empty()) return std::nullopt;
    std::string_view text = *value;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Parse with the sign so that the most negative value fits.
    std::string digits = negative ? "-" + std::string(text) : std::string(text);
    std::int64_t port = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return port;
}

std::optional<std::string> subject(const Arguments& args) {
    for (const auto& arg : args) {
        if (!arg.starts_with("-")) return arg;
    }
    return std::nullopt;
}

std::filesystem::path subjectFolder(const Arguments& args) {
    std::error_code error;
    auto cwd = std::filesystem::current_path(error);
    auto given = subject(args);
    std::filesystem::path path = !given ? cwd : std::filesystem::path(*given).is_absolute() ? std::filesystem::path(*given) : cwd / *given;
    // "notes/", "." and "a/.." name the folder whose name the site and the banners show: without
    // the steps and the trailing slash, the last component is that name. Links are not followed.
    path = path.lexically_normal();
    while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    return path;
}

}  // namespace welmora::WelmoraCLI
