// One agent write on a generated vault: writeNote in append mode, which writes the note
// atomically, journals it and rebuilds the note list and every index whole. Compared in the same
// run with one plain reindex() of the same service, the floor of a write that rebuilds.
#include "server/edit_coordinator.hpp"
#include "server/vault_service.hpp"
#include "support/scratch_folder.hpp"
#include "support/vault_generator.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kNotes = 10000;
constexpr std::uint32_t kSeed = 20261213;
constexpr int kWrites = 50;
constexpr int kReindexes = 5;

double secondsOf(const std::function<void()>& work) {
    auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, int percent) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, values.size() * static_cast<std::size_t>(percent) / 100)];
}

}  // namespace

int main() {
    using namespace welmora;
    ScratchFolder scratch("welmora-write-bench");
    const fs::path root = scratch.path() / "vault";
    fs::create_directories(root);
    generateVault(root, kNotes, kSeed);

    // As the windowed application runs it: one coordinator with its journal of 200 entries.
    auto coordinator = std::make_shared<EditCoordinator>(200);
    VaultService service(root, coordinator);

    // Writes and reindexes take turns, so both see the machine in the same state: one reindex
    // after every tenth write. Each write appends a line to another note.
    std::vector<double> writes, reindexes;
    for (int i = 0; i < kWrites; ++i) {
        const std::string path = generatedNotePath(static_cast<std::size_t>(i) * (kNotes / kWrites), kNotes).generic_string();
        const std::string line = "\nAppended line " + std::to_string(i) + " by the write benchmark.\n";
        writes.push_back(secondsOf([&] { service.writeNote(path, line, WriteMode::append, "bench"); }));
        if ((i + 1) % (kWrites / kReindexes) == 0) reindexes.push_back(secondsOf([&] { service.reindex(); }));
    }

    const double reload = percentile(reindexes, 50);
    const double p50 = percentile(writes, 50);
    const double p99 = percentile(writes, 99);
    auto ms = [](double s) { return s * 1000.0; };
    std::string load;
    std::getline(std::ifstream("/proc/loadavg") >> std::ws, load);
    std::printf("vault: %lld notes; machine load average: %s\n", static_cast<long long>(service.vaultInfo().noteCount), load.c_str());
    std::printf("reindex: %.1f ms (median of %d)\n", ms(reload), kReindexes);
    std::printf("writeNote append (write + journal + full rebuild): p50 %.1f ms, p99 %.1f ms over %d writes\n", ms(p50), ms(p99),
                kWrites);
    std::printf("write p50 / reindex: %.2f (goal <= 1.2)\n", p50 / reload);
    std::printf("write p99 / reindex: %.2f\n", p99 / reload);
    return 0;
}
