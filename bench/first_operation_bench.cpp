// The window's first note operation after a warm start, through the application model (a manual
// main queue, no toolkit): the generated vault of 100,000 notes (WELMORA_FIRST_OPERATION_BENCH_NOTES
// for another size; WELMORA_BENCH_VAULTS names a folder where it is made once and copied from) is
// opened once to keep its indexes in the cache folder, then a new model opens it from there (a
// warm start, as the window's every later start). Three notes are made in a row, each timed until
// it is the selected note and nothing is under way any more (goal: the first within twice the
// second), with the process's proportional set size (PSS) and the allocator's heap in use before
// the first and after each (goal: the first adds no more than the others). The same source,
// built against an earlier tree, prints that build's figures.
#include "app/model/app_model.hpp"
#include "kit/support_secrets/secrets.hpp"
#include "kit/vault/vault.hpp"
#include "support/machine_load.hpp"
#include "support/scratch_folder.hpp"
#include "support/vault_generator.hpp"

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kNotes = 100000;
constexpr std::uint32_t kSeed = 20261213;
constexpr int kCreates = 3;
constexpr auto kPatience = std::chrono::minutes(10);

double msSince(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double selfPssMB() {
    std::ifstream in("/proc/self/smaps_rollup");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Pss:", 0) == 0) return std::stod(line.substr(4)) / 1024.0;
    }
    return 0;
}

double heapInUseMB() {
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

void waitFor(welmora::ManualMainQueue& main, const std::function<bool()>& done) {
    if (!main.runUntil(done, std::chrono::duration_cast<std::chrono::milliseconds>(kPatience))) {
        std::fprintf(stderr, "first_operation_bench: the model did not finish in time\n");
        std::exit(1);
    }
}

welmora::AppModel::Services servicesIn(const fs::path& scratch) {
    using namespace welmora;
    Preferences preferences(scratch / "preferences.json");
    preferences.setInteger("serverPort", 0);
    AppModel::Services services{.preferences = std::move(preferences),
                                .secrets = std::make_shared<MemorySecretStore>(),
                                .documentsFolder = scratch / "Documents",
                                .recoveryFolder = scratch / "recovered"};
    services.indexCacheFolder = [scratch](const fs::path&) { return scratch / "index-cache"; };
    return services;
}

}  // namespace

int main() {
    using namespace welmora;
    std::size_t notes = kNotes;
    if (const char* size = std::getenv("WELMORA_FIRST_OPERATION_BENCH_NOTES"); size && std::atol(size) > 0)
        notes = static_cast<std::size_t>(std::atol(size));
    ScratchFolder scratch("welmora-first-operation-bench");
    const fs::path root = scratch.path() / "vault";
    fs::create_directories(root);
    prepareGeneratedVault(root, notes, kSeed);

    ManualMainQueue main;
    {
        // The first start reads the vault whole and keeps its indexes for the next.
        AppModel cold(main, servicesIn(scratch.path()));
        cold.open(root);
        waitFor(main, [&] { return cold.vault() != nullptr && !cold.isLoading() && !cold.reloadPending() && !cold.isServiceBusy(); });
    }
    main.runUntil([] { return false; }, std::chrono::milliseconds(100));

    AppModel model(main, servicesIn(scratch.path()));
    auto idle = [&] { return model.vault() != nullptr && !model.isLoading() && !model.reloadPending() && !model.isServiceBusy(); };
    const auto opening = Clock::now();
    model.open(root);
    waitFor(main, idle);
    const double openMs = msSince(opening);
    // What the start leaves behind settles: the allocator's free pages of the reading go back.
    main.runUntil([] { return false; }, std::chrono::milliseconds(500));
    waitFor(main, idle);
    std::printf("vault of %zu notes, a warm start in %.0f ms; machine load average: %s\n", model.vault()->notes().size(), openMs,
                loadAverage().c_str());
    const double pssBefore = selfPssMB();
    const double heapBefore = heapInUseMB();
    std::printf("before the first note operation: PSS %.0f MB, heap in use %.0f MB\n", pssBefore, heapBefore);

    std::vector<double> took;
    double pss = pssBefore, heap = heapBefore;
    for (int round = 0; round < kCreates; ++round) {
        const std::string name = "Made note " + std::to_string(round);
        const auto start = Clock::now();
        model.notes().newNote(name, "");
        waitFor(main, [&] { return model.selectedNote() && model.selectedNote()->name() == name; });
        took.push_back(msSince(start));
        waitFor(main, idle);
        const double settled = msSince(start);
        const double pssNow = selfPssMB();
        const double heapNow = heapInUseMB();
        std::printf("create %d: shown after %.0f ms (all done after %.0f ms); PSS %.0f MB (%+.0f), heap in use %.0f MB (%+.0f); "
                    "load %s\n",
                    round + 1, took.back(), settled, pssNow, pssNow - pss, heapNow, heapNow - heap, loadAverage().c_str());
        pss = pssNow;
        heap = heapNow;
    }
    const double ratio = took[0] / took[1];
    std::printf("first create %.0f ms, second %.0f ms: %.2f times (goal at most 2: %s)\n", took[0], took[1], ratio,
                ratio <= 2 ? "met" : "NOT met");
    std::printf("PSS after the three creates: %+.0f MB beside before the first; heap in use %+.0f MB\n", pss - pssBefore,
                heap - heapBefore);
    std::printf("machine load average: %s\n", loadAverage().c_str());
    return 0;
}
