#pragma once
// The two foreground servers on 127.0.0.1, each running until SIGINT or SIGTERM:
// "welmora serve [vault] [--port N]": the local REST API and MCP endpoint over one vault, without
// the window's user-editing locks and agent-edit journal;
// "welmora serve-site [folder] [--port N]": a folder's files (a built site) as a static web site.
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

struct ServeSiteOptions {
    std::string folder;          // as typed, else the working directory's path
    std::int64_t port = 8000;    // "--port" when it is a number, else 8000
};

// UsageError on an option other than "--port".
ServeSiteOptions parseServeSiteOptions(const Arguments& args);

// Writes "Serving <folder> at http://127.0.0.1:<port>", serves until SIGINT or SIGTERM and gives
// 0; gives 1 after "server stopped: <reason>" when the port cannot be had.
int runServeSite(const ServeSiteOptions& options);

}  // namespace welmora::WelmoraCLI
