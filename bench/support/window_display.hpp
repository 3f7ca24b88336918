#pragma once
// What the benchmarks of the real window share: the private virtual display they run on (the
// window's tests have one too), and the main loop run until a condition holds.
#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace welmora {

// Starts this program again under scripts/run-with-display, with the same arguments, unless it
// runs there already; returns only then. `name` names the program in a failure.
inline void runOnPrivateDisplay(int argc, char** argv, const char* name) {
    if (std::getenv("WELMORA_WINDOW_BENCH_DISPLAY")) return;
    ::setenv("WELMORA_WINDOW_BENCH_DISPLAY", "1", 1);
    const std::string runner = std::string(WELMORA_SOURCE_DIR) + "/scripts/run-with-display";
    std::vector<char*> args{const_cast<char*>(runner.c_str())};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(runner.c_str(), args.data());
    std::fprintf(stderr, "%s: cannot run scripts/run-with-display\n", name);
    std::exit(1);
}

// Runs the main loop until `done` holds (true), or ten minutes have gone by (false).
inline bool iterateUntil(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        g_main_context_iteration(nullptr, TRUE);
    }
    return true;
}

// As iterateUntil; ends the program when `done` never holds, saying that `what` did not happen.
inline void waitFor(const std::function<bool()>& done, const char* name, const char* what) {
    if (iterateUntil(done)) return;
    std::fprintf(stderr, "%s: %s did not happen in time\n", name, what);
    std::exit(1);
}

}  // namespace welmora
