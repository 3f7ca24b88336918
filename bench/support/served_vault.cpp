/*
 * Starts the server as a child on a free port and polls it until /health answers 200; stopServing
 * ends and reaps it.
 */
#include "support/served_vault.hpp"

#include "support/child_process.hpp"
#include "support/free_port.hpp"
#include "support/loopback_client.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace welmora {

ServedVault serveVault(const std::filesystem::path& program, const std::filesystem::path& vault, const std::filesystem::path& folder,
                       const std::string& key) {
    ServedVault served;
    served.port = freeLoopbackPort();
    served.pid = spawnChild(program, {"serve", vault.string(), "--port", std::to_string(served.port)},
                            {"WELMORA_API_KEY=" + key, "XDG_CACHE_HOME=" + (folder / "cache").string()}, folder / "serve.out",
                            folder / "serve.err");
    const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + key + "\r\nConnection: close\r\n\r\n";
    // 600 tries 100 ms apart give about a minute, plus the time the answers take.
    for (int i = 0; i < 600; ++i) {
        // A bare connect probes first, because askLoopback ends the program when it cannot
        // connect, as happens before the server listens.
        const int fd = connectLoopback(served.port);
        if (fd >= 0) {
            ::close(fd);
            if (askLoopback(served.port, health, std::chrono::seconds(60)).status == 200) return served;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::fprintf(stderr, "the server did not start: %s\n", program.c_str());
    std::exit(1);
}

void stopServing(const ServedVault& served) {
    if (served.pid < 0) return;
    ::kill(served.pid, SIGTERM);
    int status = 0;
    ::waitpid(served.pid, &status, 0);
}

}  // namespace welmora
