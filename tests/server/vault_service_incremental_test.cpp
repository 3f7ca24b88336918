// The vault service updates its indexes for the paths a change touched: after every step of a
// random run of creates, writes, patches, moves, deletes, reverts and outside edits (folder moves
// and removals among them), every answer
// of the service equals that of a service built afresh over the same files. The run is seeded;
// WELMORA_DIFF_STEPS sets its length (WELMORA_DIFF_SEED its seed) for a longer run by hand.
#include "server/vault_service.hpp"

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

class RandomRun : public testing::RandomNotes {
public:
    RandomRun(const fs::path& vault, std::uint32_t seed) : RandomNotes(seed), vault_(vault) {}

    std::vector<std::string> notes(VaultService& service) {
        std::vector<std::string> paths;
        for (const NoteSummaryDTO& note : service.listNotes(std::nullopt, true, 0, 0).items) paths.push_back(note.path);
        return paths;
    }

    // One random step; the paths it changed behind the service's back go to `outside`.
    std::string step(VaultService& service, EditCoordinator& coordinator, std::vector<std::string>& outside) {
        const std::vector<std::string> existing = notes(service);
        const bool any = !existing.empty();
        const int kind = number(0, 13);
        try {
            if (kind == 0 || !any) {
                const std::string at = path();
                service.writeNote(at, text(), WriteMode::create);
                return "create " + at;
            }
            const std::string& note = pick(existing);
            switch (kind) {
                case 1: service.writeNote(note, text(), WriteMode::overwrite); return "overwrite " + note;
                case 2: service.writeNote(note, text(), WriteMode::append); return "append " + note;
                case 3: service.writeNote(note, text(), WriteMode::prepend); return "prepend " + note;
                case 4: service.patchSection(note, "heading", "Heading", "append", text()); return "patch " + note;
                case 5: {
                    const std::string to = path();
                    const bool links = chance(60);
                    service.moveNote(note, to, links);
                    return "move " + note + " -> " + to + (links ? " with links" : "");
                }
                case 6: {
                    const bool hard = chance(50);
                    service.deleteNote(note, true, hard);
                    return std::string(hard ? "delete " : "trash ") + note;
                }
                case 7: {
                    const std::vector<AgentEdit> edits = coordinator.recentEdits(5);
                    if (edits.empty()) return "no revert";
                    const AgentEdit& edit = pick(edits);
                    service.revertAgentEdit(edit.id);
                    return "revert " + edit.path;
                }
                case 8: {
                    // Written from outside: a new note or a changed one, now and then not UTF-8.
                    const std::string at = chance(50) ? path() : note;
                    fs::create_directories((vault_ / at).parent_path());
                    std::ofstream(vault_ / at, std::ios::binary) << (chance(10) ? std::string("bad \xff\xfe bytes") : text());
                    outside.push_back(at);
                    return "outside write " + at;
                }
                case 9:
                    fs::remove(vault_ / note);
                    outside.push_back(note);
                    return "outside delete " + note;
                case 10: {
                    const std::string to = path();
                    if (fs::exists(vault_ / to)) return "no outside move";
                    fs::create_directories((vault_ / to).parent_path());
                    fs::rename(vault_ / note, vault_ / to);
                    outside.push_back(note);
                    outside.push_back(to);
                    return "outside move " + note + " -> " + to;
                }
                case 12:
                case 13: {
                    // A folder moved or removed from outside, told by the folder's path alone.
                    const std::string folder = pick(std::vector<std::string>{"a", "b", "a/c", "B"});
                    if (!fs::is_directory(vault_ / folder)) return "no folder " + folder;
                    if (kind == 13) {
                        fs::remove_all(vault_ / folder);
                        outside.push_back(folder);
                        return "outside folder delete " + folder;
                    }
                    const std::string to = pick(std::vector<std::string>{"a", "b", "B", "b/moved", "moved"}) + std::to_string(number(0, 3));
                    if (fs::exists(vault_ / to) || to.starts_with(folder + "/")) return "no folder move";
                    fs::create_directories((vault_ / to).parent_path());
                    fs::rename(vault_ / folder, vault_ / to);
                    outside.push_back(folder);
                    outside.push_back(to);
                    return "outside folder move " + folder + " -> " + to;
                }
                default: {
                    // Several notes rewritten at once, told as one batch.
                    std::string what = "outside batch";
                    for (int i = number(1, 4); i > 0; --i) {
                        const std::string& at = pick(existing);
                        std::ofstream(vault_ / at, std::ios::binary) << text();
                        outside.push_back(at);
                        what += " " + at;
                    }
                    return what;
                }
            }
        } catch (const VaultServiceError& error) {
            return std::string("refused: ") + error.what();
        }
    }

private:
    fs::path vault_;
};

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

// A note written again over and over, its links and tags changing a little each time: only what
// differs between its old and new links is moved, and every answer stays that of a rebuild. The
// targets are linked from notes before and after it in vault order, so the written note's links
// stand in the middle of their lists.
TEST(VaultServiceIncremental, RewritesOfANotesLinksAnswerAsAFullRebuild) {
    TempDir dir;
    const fs::path vault = dir / "vault";
    fs::create_directories(vault);
    dir.write("vault/a.md", "# A\n\n[[target]] [[other|from a]] [[folder/target]]\n");
    dir.write("vault/target.md", "# Target\n\nriver\n");
    dir.write("vault/other.md", "# Other\n\nstone #topic\n");
    dir.write("vault/folder/target.md", "# Folder target\n\nquartz\n");
    dir.write("vault/z.md", "# Z\n\n[[target|from z]] [[other]] [other](other.md)\n");
    const std::vector<std::string> texts = {
        "[[target|one]] [[target|two]] [[other]] #topic river",
        "[[target|one]] [[target|two]] [[other]] #topic river",  // the same links again
        "[[target|one]] [[target|changed]] [[other]] #topic river",
        "[[target|changed]] [[target|one]] [[other]] #topic stone",  // the same targets, reordered
        "[[target|one]] [[other]] [[other]] [[target|one]] [[missing]]",  // repeats, and a name of no note
        "[[other]] [other](other.md) [t](target.md#Part) #fresh river",  // a target dropped, Markdown links
        "[[folder/target]] [[target#Part]] [[Target]] #topic #fresh stone",
        "no links at all, quartz",
        "[[TARGET|loud]] [[target|one]] [[other|shown]] ![[other]] #topic",
        "[[missing|soon]] [[gone]] [[target|one]] [[other|shown]]",
        "[[missing|soon]] [[target|one]] [[other|shown]] [[new/gone]]",
    };
    auto coordinator = std::make_shared<EditCoordinator>(1000);
    VaultService service(vault, coordinator);
    dir.write("vault/gone.md", "# Gone\n");
    service.update({"gone.md"});
    // Then notes its links name come and go: they are found by the names its last links look up.
    std::vector<std::pair<std::string, std::string>> steps;
    for (const std::string& text : texts) steps.emplace_back("m.md", "# M\n\n" + text + "\n");
    steps.emplace_back("missing.md", "# Missing\n");
    steps.emplace_back("new/gone.md", "# New gone\n");
    steps.emplace_back("gone.md", "");
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& [path, text] = steps[i];
        if (!text.empty())
            service.writeNote(path, text, i == 0 || path != "m.md" ? WriteMode::create : WriteMode::overwrite);
        else
            service.deleteNote(path, true, true);
        VaultService fresh(vault);
        const nlohmann::json expected = testing::serviceAnswers(fresh);
        const nlohmann::json actual = testing::serviceAnswers(service);
        ASSERT_EQ(actual, expected) << "step " << i << " (" << path << "): " << nlohmann::json::diff(expected, actual).dump(1);
    }
}

}  // namespace
}  // namespace welmora
