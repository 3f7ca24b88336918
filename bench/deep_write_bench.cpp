// A note written, and then moved, hundreds of folders deep: VaultService::writeNote (create) and
// moveNote confine every path and make every missing folder, one component at a time. Compared
// in the same run with the floor of that work: std::filesystem::create_directories for the same
// folders and one atomic write of the note. Goal: the time per folder stays flat as the depth
// grows (a cost that grows faster than the depth shows as a rising per-folder figure).
#include "kit/support/files.hpp"
#include "server/vault_service.hpp"
#include "support/machine_load.hpp"
#include "support/scratch_folder.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 3;

double secondsOf(const std::function<void()>& work) {
    auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string nested(const std::string& letter, int depth) {
    std::string path;
    for (int i = 0; i < depth; ++i) path += letter + std::to_string(i % 10) + "/";
    return path;
}

}  // namespace

int main() {
    using namespace welmora;
    ScratchFolder scratch("welmora-deep-write-bench");
    const std::string load = loadAverage();
    std::printf("machine load average: %s\n", load.c_str());
    std::printf("%6s %12s %12s %12s %14s %10s\n", "depth", "write ms", "move ms", "floor ms", "write us/dir", "write/floor");

    int round = 0;
    for (int depth : {50, 100, 200, 400, 800}) {
        double write = 1e9, move = 1e9, floor = 1e9;
        for (int r = 0; r < kRounds; ++r) {
            // The service and the floor take turns on fresh folders, so both meet the same cache.
            const fs::path root = scratch.path() / ("vault" + std::to_string(++round));
            fs::create_directories(root);
            VaultService service(root);
            write = std::min(write, secondsOf([&] { service.writeNote(nested("a", depth) + "n.md", "text", WriteMode::create); }));
            move = std::min(move, secondsOf([&] { service.moveNote(nested("a", depth) + "n.md", nested("b", depth) + "n.md", false); }));
            const fs::path plain = scratch.path() / ("plain" + std::to_string(round));
            floor = std::min(floor, secondsOf([&] {
                fs::create_directories(plain / nested("a", depth));
                files::writeAtomically(plain / nested("a", depth) / "n.md", "text");
            }));
        }
        // Each write and move ends with a full rebuild of a one-note vault: part of the figures.
        std::printf("%6d %12.2f %12.2f %12.2f %14.1f %10.1f\n", depth, write * 1000, move * 1000, floor * 1000, write * 1e6 / depth,
                    write / floor);
    }
    return 0;
}
