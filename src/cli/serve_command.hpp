#pragma once
// "welmora serve [vault] [--port N]": the local REST API over one vault on 127.0.0.1, in the
// foreground, without the window's user-editing locks and agent-edit journal, until SIGINT or
// SIGTERM.
#include "cli/cli.hpp"

#include <filesystem>

namespace welmora::WelmoraCLI {

struct ServeOptions {
    std::filesystem::path vault;  // absolute: the subject, else the working directory
    std::int64_t port = 51234;    // "--port" when it is a number, else 51234
};

// UsageError on an option other than "--port".
ServeOptions parseServeOptions(const Arguments& args);

// Writes the banner, serves until SIGINT or SIGTERM and gives 0; gives 1 when the server cannot
// run (the port is taken or not a port), after "server stopped: <reason>".
int runServe(const ServeOptions& options);

}  // namespace welmora::WelmoraCLI
