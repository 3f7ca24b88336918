// The vault service updates its indexes for the paths a change touched: after every step of a
// random run of creates, writes, patches, moves, deletes, reverts and outside edits (folder moves
// and removals among them), every answer
// of the service equals that of a service built afresh over the same files. The run is seeded;
// WELMORA_DIFF_STEPS sets its length (WELMORA_DIFF_SEED its seed) for a longer run by hand.
#include "server/vault_service.hpp"

#include "server/random_vault_run.hpp"
#include "server/service_answers.hpp"
#include "support/random_notes.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <thread>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using welmora::testing::TempDir;

namespace welmora {
namespace {

using testing::RandomRun;

TEST(VaultServiceIncremental, EveryStepAnswersAsAFullRebuild) {
    const std::size_t steps = testing::envNumber("WELMORA_DIFF_STEPS", 60);
    const auto seed = static_cast<std::uint32_t>(testing::envNumber("WELMORA_DIFF_SEED", 20261214));
    TempDir dir;
    const fs::path vault = dir / "vault";
    fs::create_directories(vault);
    RandomRun run(vault, seed);
    for (int i = 0; i < 12; ++i) dir.write("vault/" + run.path(), run.text());

    auto coordinator = std::make_shared<EditCoordinator>(1000);
    VaultService service(vault, coordinator);
    for (std::size_t i = 0; i < steps; ++i) {
        std::vector<std::string> outside;
        const std::string what = run.step(service, *coordinator, outside);
        if (!outside.empty()) service.update(outside);
        VaultService fresh(vault);
        const nlohmann::json expected = testing::serviceAnswers(fresh);
        const nlohmann::json actual = testing::serviceAnswers(service);
        if (expected != actual) {
            ADD_FAILURE() << "step " << i << " (" << what << ", seed " << seed << ") differs from a full rebuild:\n"
                          << nlohmann::json::diff(expected, actual).dump(1);
            return;
        }
    }
}

// Outside changes come as the vault's own names: one that begins or ends with a space is that
// note, not the note its trimmed name would be; a name that climbs out of the vault is ignored.
TEST(VaultServiceIncremental, OutsideChangesAreTakenForTheNamesTheyCarry) {
    TempDir dir;
    const fs::path vault = dir / "vault";
    fs::create_directories(vault);
    dir.write("vault/ spaced.md", "# Spaced\n\nriver\n");
    dir.write("vault/spaced.md", "# Plain\n\nriver\n");
    dir.write("outside.md", "# Outside\n\nquartz\n");
    auto coordinator = std::make_shared<EditCoordinator>(1000);
    VaultService service(vault, coordinator);

    dir.write("vault/ spaced.md", "# Spaced\n\nquartz [[spaced]]\n");
    dir.write("vault/trailing .md", "# Trailing\n\nquartz\n");
    service.update({" spaced.md", "trailing .md", "../outside.md", "/etc/hostname", "a//b.md", "./x.md"});
    VaultService fresh(vault);
    EXPECT_EQ(testing::serviceAnswers(service), testing::serviceAnswers(fresh)) << nlohmann::json::diff(testing::serviceAnswers(fresh), testing::serviceAnswers(service)).dump(1);
}

// A service that reads its indexes on first use holds none before: outside changes reported to
// it meanwhile are passed over, and the first operation, here several at once from other
// threads, reads the files as they are then. From there on it answers, and follows changes, as a
// service built at once.
TEST(VaultServiceIncremental, AServiceIndexedOnFirstUseAnswersAsOneBuiltAtOnce) {
    TempDir dir;
    const fs::path vault = dir / "vault";
    fs::create_directories(vault);
    RandomRun run(vault, 20261215);
    for (int i = 0; i < 12; ++i) dir.write("vault/" + run.path(), run.text());
    auto coordinator = std::make_shared<EditCoordinator>(1000);
    VaultService service(vault, coordinator, VaultService::Indexing::onFirstUse);

    for (int i = 0; i < 6; ++i) {
        const std::string path = run.path();
        dir.write("vault/" + path, run.text());
        service.update({path});
    }
    service.reindex();
    EXPECT_FALSE(service.indexed());

    const nlohmann::json expected = testing::serviceAnswers(*std::make_unique<VaultService>(vault));
    std::vector<nlohmann::json> searched(4);
    {
        std::vector<std::jthread> readers;
        for (std::size_t i = 0; i < searched.size(); ++i)
            readers.emplace_back([&, i] { searched[i] = service.search("river", 50); });
    }
    EXPECT_TRUE(service.indexed());
    for (const nlohmann::json& answer : searched) EXPECT_EQ(answer, expected["search"]["river"]);
    EXPECT_EQ(testing::serviceAnswers(service), expected) << nlohmann::json::diff(expected, testing::serviceAnswers(service)).dump(1);

    for (std::size_t i = 0; i < 20; ++i) {
        std::vector<std::string> outside;
        const std::string what = run.step(service, *coordinator, outside);
        if (!outside.empty()) service.update(outside);
        VaultService fresh(vault);
        ASSERT_EQ(testing::serviceAnswers(service), testing::serviceAnswers(fresh)) << "step " << i << " (" << what << ")";
    }
}

}  // namespace
}  // namespace welmora
