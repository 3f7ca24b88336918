// The memory the generated 10,000-note vault costs the window's process, without a window: the
// heap each owner keeps (note list, file tree, link, tag and full-text indexes, the local API's
// vault service), the transient texts of a full reading, then the whole model opened and idle
// (heap in use, heap free but kept by the allocator, and the process's proportional set size).
//
// Each owner is built alone from the same folder (the time it took is printed beside it; the
// vault service is built as `welmora serve` builds it: the window's own reads the session's
// indexes and holds none of its own) and measured by the allocator's count of bytes in use before and after (glibc's mallinfo2, over every arena), so the figures add up to what
// the model holds. With WELMORA_MEMORY_MODEL_ONLY set only the model is opened, and the program
// ends with it still open: under heaptrack the memory it reports as leaked is the idle model's
// heap, by allocation site.
#include "app/model/app_model.hpp"
#include "app/model/file_tree.hpp"
#include "app/model/main_executor.hpp"
#include "kit/support_secrets/secrets.hpp"
#include "kit/vault/link_index.hpp"
#include "kit/vault/search_index.hpp"
#include "kit/vault/tag_index.hpp"
#include "kit/vault/vault.hpp"
#include "kit/vault/vault_snapshot.hpp"
#include "server/vault_service.hpp"
#include "support/machine_load.hpp"
#include "support/scratch_folder.hpp"
#include "support/vault_generator.hpp"

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kNotes = 10000;
constexpr std::uint32_t kSeed = 20261213;

double heapInUseMB() {
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

double heapFreeMB() {
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<double>(info.fordblks) / (1024.0 * 1024.0);
}

double selfPssMB() {
    std::ifstream in("/proc/self/smaps_rollup");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Pss:", 0) == 0) return std::stod(line.substr(4)) / 1024.0;
    }
    return 0;
}

// Builds one owner, prints the heap it keeps (and, when it differs, the peak of the building as
// seen after it), and hands it back alive.
template <typename Make>
auto measured(const char* owner, Make make) {
    ::malloc_trim(0);
    const double before = heapInUseMB();
    const auto start = std::chrono::steady_clock::now();
    auto made = make();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const double after = heapInUseMB();
    std::printf("  %-44s %8.1f MB (%6.0f B/note) in %7.1f ms\n", owner, after - before, (after - before) * 1048576.0 / kNotes,
                ms);
    return made;
}

}  // namespace

int main() {
    using namespace welmora;
    ScratchFolder scratch("welmora-model-memory-bench");
    const fs::path root = scratch.path() / "vault";
    fs::create_directories(root);
    generateVault(root, kNotes, kSeed);
    const std::string load = loadAverage();
    const bool modelOnly = std::getenv("WELMORA_MEMORY_MODEL_ONLY") != nullptr;

    if (!modelOnly) {
        std::printf("heap kept by each owner, built alone (%zu notes; load average %s)\n", kNotes, load.c_str());
        auto vault = measured("note list (Vault)", [&] { return std::make_unique<Vault>(root); });
        auto tree = measured("file tree", [&] { return FileTreeBuilder::build(vault->notes()); });
        auto snapshot = measured("texts of a full reading (transient)", [&] { return VaultSnapshot::read(*vault); });
        auto links = measured("link index", [&] { return std::make_unique<LinkIndex>(snapshot); });
        auto tags = measured("tag index", [&] { return std::make_unique<TagIndex>(snapshot); });
        auto search = measured("full-text index (SQLite FTS5)", [&] {
            auto index = std::make_unique<SearchIndex>();
            index->rebuild(snapshot);
            return index;
        });
        snapshot = {};
        auto service = measured("local API's vault service (whole)", [&] { return std::make_unique<VaultService>(root); });
    }

    ::malloc_trim(0);
    const double baseHeap = heapInUseMB();
    ManualMainQueue main;
    auto* model = new AppModel(main, AppModel::Services{.preferences = Preferences(scratch.path() / "preferences.json"),
                                                        .secrets = std::make_shared<MemorySecretStore>(),
                                                        .documentsFolder = scratch.path() / "Documents",
                                                        .recoveryFolder = scratch.path() / "recovered"});
    model->open(root);
    main.runUntil([&] { return model->vault() != nullptr && !model->isLoading() && !model->reloadPending(); },
                  std::chrono::minutes(5));
    // The vault service is made on the model's worker after the vault shows (over the session's
    // indexes); idle is when the heap stops growing.
    double last = -1;
    for (int i = 0; i < 200; ++i) {
        main.runUntil([] { return false; }, std::chrono::milliseconds(250));
        const double now = heapInUseMB();
        if (now == last && i > 4) break;
        last = now;
    }
    std::printf("the model with the vault open, idle (load average %s)\n", load.c_str());
    std::printf("  heap in use:                     %8.1f MB (%6.0f B/note)\n", heapInUseMB() - baseHeap,
                (heapInUseMB() - baseHeap) * 1048576.0 / kNotes);
    std::printf("  heap free but kept by malloc:    %8.1f MB\n", heapFreeMB());
    std::printf("  process PSS:                     %8.1f MB\n", selfPssMB());
    ::malloc_trim(0);
    std::printf("  process PSS after malloc_trim:   %8.1f MB\n", selfPssMB());
    if (modelOnly) {
        // The model stays open: what heaptrack calls leaked is its heap. Its folder goes.
        std::error_code ignored;
        fs::remove_all(scratch.path(), ignored);
        std::exit(0);
    }
    delete model;
    return 0;
}
