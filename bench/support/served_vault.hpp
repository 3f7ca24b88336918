#pragma once
// `welmora serve` as a benchmark's child: a copy of a vault served on a free loopback port.
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace welmora {

struct ServedVault {
    pid_t pid = -1;
    int port = 0;
};

// `program serve <vault>` under the API key `key`, its cache in `folder`/cache and its output in
// `folder`/serve.out and serve.err; returns once /health answers 200. Exits the benchmark when the
// server does not answer within a minute.
ServedVault serveVault(const std::filesystem::path& program, const std::filesystem::path& vault, const std::filesystem::path& folder,
                       const std::string& key);

// Ends the server (SIGTERM) and waits for it.
void stopServing(const ServedVault& served);

}  // namespace welmora
