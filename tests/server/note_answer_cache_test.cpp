// The finished answers of note reads kept by the vault service: what the cache keeps and lets go
// of, and that an answer given from it is always the one a fresh read would give, through every
// kind of change to the vault, from the service or from outside.
#include "kit/vault/file_stamp.hpp"
#include "server/note_answer_cache.hpp"
#include "server/vault_service.hpp"
#include "server/wire_record_writer.hpp"
#include "support/fine_clock.hpp"
#include "support/random_notes.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>

namespace fs = std::filesystem;
using welmora::testing::TempDir;

namespace welmora {
namespace {

// A settled file's key: its modification time an hour back.
NoteAnswerKey settledKey(std::uint64_t generation, std::int64_t inode = 7) {
    NoteAnswerKey key;
    key.device = 1;
    key.inode = static_cast<std::uint64_t>(inode);
    key.size = 10;
    static const auto hourAgo = std::chrono::system_clock::now() - std::chrono::hours(1);
    key.modifiedNanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(hourAgo.time_since_epoch()).count();
    key.changedNanoseconds = key.modifiedNanoseconds;
    key.bornNanoseconds = key.modifiedNanoseconds;
    key.generation = generation;
    return key;
}

std::shared_ptr<const std::string> answerOf(std::size_t bytes) { return std::make_shared<const std::string>(bytes, 'x'); }

// Sets the modification time of every note written in the last moments an hour back, and lets the
// clock tick past their change times, so that the service may keep its answer; notes already
// settled are left alone, so their kept answers stay valid across steps.
void settleNewFiles(const fs::path& vault) {
    const auto now = std::chrono::system_clock::now();
    for (const auto& entry : fs::recursive_directory_iterator(vault)) {
        if (!entry.is_regular_file()) continue;
        struct stat facts{};
        if (::stat(entry.path().c_str(), &facts) != 0) continue;
        if (facts.st_mtime < std::chrono::system_clock::to_time_t(now) - 30) continue;
        const timespec times[2] = {{0, UTIME_OMIT}, {std::chrono::system_clock::to_time_t(now) - 3600, 0}};
        ::utimensat(AT_FDCWD, entry.path().c_str(), times, 0);
    }
    testing::letTheClockTick();
}

// One random change to the vault, through the service or from outside (told to the service as
// its watcher would): creates, writes, patches, moves with and without their links, deletes,
// reverts, outside writes (now and then not UTF-8), deletes and moves, and folder moves.
std::string randomStep(testing::RandomNotes& random, const fs::path& vault, VaultService& service, EditCoordinator& coordinator) {
    std::vector<std::string> existing;
    for (const NoteSummaryDTO& note : service.listNotes(std::nullopt, true, 0, 0).items) existing.push_back(note.path);
    const int kind = existing.empty() ? 0 : random.number(0, 10);
    std::vector<std::string> outside;
    std::string what;
    try {
        const std::string note = existing.empty() ? std::string() : random.pick(existing);
        const std::string to = random.path();
        switch (kind) {
            case 0: service.writeNote(to, random.text(), WriteMode::create); what = "create " + to; break;
            case 1: service.writeNote(note, random.text(), WriteMode::overwrite); what = "overwrite " + note; break;
            case 2: service.writeNote(note, random.text(), WriteMode::append); what = "append " + note; break;
            case 3: service.patchSection(note, "heading", "Heading", "append", random.text()); what = "patch " + note; break;
            case 4: service.moveNote(note, to, random.chance(60)); what = "move " + note + " -> " + to; break;
            case 5: service.deleteNote(note, true, random.chance(50)); what = "delete " + note; break;
            case 6: {
                const std::vector<AgentEdit> edits = coordinator.recentEdits(5);
                if (edits.empty()) return "no revert";
                service.revertAgentEdit(random.pick(edits).id);
                what = "revert";
                break;
            }
            case 7: {
                const std::string at = random.chance(50) ? to : note;
                fs::create_directories((vault / at).parent_path());
                std::ofstream(vault / at, std::ios::binary) << (random.chance(10) ? std::string("bad \xff\xfe bytes") : random.text());
                outside = {at};
                what = "outside write " + at;
                break;
            }
            case 8:
                fs::remove(vault / note);
                outside = {note};
                what = "outside delete " + note;
                break;
            case 9: {
                if (fs::exists(vault / to)) return "no outside move";
                fs::create_directories((vault / to).parent_path());
                fs::rename(vault / note, vault / to);
                outside = {note, to};
                what = "outside move " + note + " -> " + to;
                break;
            }
            default: {
                const std::string folder = random.pick(std::vector<std::string>{"a", "b", "a/c", "B"});
                const std::string target = "moved" + std::to_string(random.number(0, 3));
                if (!fs::is_directory(vault / folder) || fs::exists(vault / target)) return "no folder move";
                fs::rename(vault / folder, vault / target);
                outside = {folder, target};
                what = "outside folder move " + folder + " -> " + target;
                break;
            }
        }
    } catch (const VaultServiceError& error) {
        return std::string("refused: ") + error.what();
    }
    if (!outside.empty()) service.update(outside);
    return what;
}

// The answer or the failure of a read, as text to compare.
std::string outcome(const std::function<std::string()>& read) {
    try {
        return read();
    } catch (const VaultServiceError& error) {
        return std::string("refused: ") + error.what();
    } catch (const std::exception& error) {
        return std::string("failed: ") + error.what();
    }
}

}  // namespace

TEST(NoteAnswerCache, KeepsSettledUnchangedAnswersAndTellsEveryChange) {
    NoteAnswerCache cache;
    const NoteAnswerKey key = settledKey(3);
    const auto answer = answerOf(100);

    // Just written, or just changed with its modification time put back: a second change within
    // the same time step could leave the key as it is.
    const std::int64_t now = FileStamp::clock();
    NoteAnswerKey fresh = key;
    fresh.modifiedNanoseconds = now;
    cache.keep("a.md", fresh, fresh, answer, now);
    EXPECT_EQ(cache.find("a.md", fresh), nullptr);
    NoteAnswerKey putBack = key;
    putBack.changedNanoseconds = now - FileStamp::settleNanoseconds / 2;
    cache.keep("a.md", putBack, putBack, answer, now);
    EXPECT_EQ(cache.find("a.md", putBack), nullptr);
    // The same file looked at once every file system's clock has moved on: kept.
    cache.keep("a.md", putBack, putBack, answer, now + FileStamp::settleNanoseconds);
    EXPECT_EQ(cache.find("a.md", putBack), answer);
    // Changed while it was read.
    NoteAnswerKey grown = key;
    grown.size += 1;
    cache.keep("a.md", key, grown, answer, now);
    EXPECT_EQ(cache.find("a.md", key), nullptr);

    cache.keep("a.md", key, key, answer, now);
    EXPECT_EQ(cache.find("a.md", key), answer);
    EXPECT_EQ(cache.find("b.md", key), nullptr);
    // Any other part of the key is another file, or other indexes.
    const std::vector<std::function<void(NoteAnswerKey&)>> changes = {
        [](NoteAnswerKey& k) { k.device += 1; },
        [](NoteAnswerKey& k) { k.inode += 1; },
        [](NoteAnswerKey& k) { k.size += 1; },
        [](NoteAnswerKey& k) { k.modifiedNanoseconds += 1; },
        [](NoteAnswerKey& k) { k.changedNanoseconds += 1; },
        [](NoteAnswerKey& k) { k.bornNanoseconds += 1; },
        [](NoteAnswerKey& k) { k.generation += 1; },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        NoteAnswerKey other = key;
        changes[i](other);
        EXPECT_EQ(cache.find("a.md", other), nullptr) << "change " << i;
    }
}

// An answer handed over as a string of its own (as MCP takes it) is the answer's bytes, and a
// kept answer stays kept, whole: only one made for this read alone is moved out.
TEST(NoteAnswerCache, AnAnswerTakenAsTextLeavesTheKeptAnswerWhole) {
    const testing::FineClock fine;
    TempDir dir;
    const fs::path vault = dir / "vault";
    dir.write("vault/a.md", "Start text [[b]] #tag\n");
    dir.write("vault/b.md", "b");
    settleNewFiles(vault);
    VaultService service(vault);
    const std::string first = service.readNoteAnswerText("a.md");
    EXPECT_EQ(service.keptAnswers(), 1u);
    const std::shared_ptr<const std::string> kept = service.readNoteAnswer("a.md");
    EXPECT_EQ(*kept, first);
    EXPECT_EQ(service.readNoteAnswerText("a.md"), first);
    EXPECT_EQ(*kept, first);
    EXPECT_EQ(*service.readNoteAnswer("a.md"), first);
    // Not kept (written in the last moments): made for the read alone.
    dir.write("vault/c.md", "Fresh [[a]]\n");
    const std::string fresh = service.readNoteAnswerText("c.md");
    EXPECT_EQ(fresh, *service.readNoteAnswer("c.md"));
    EXPECT_NE(fresh.find("Fresh"), std::string::npos);
}

TEST(NoteAnswerCache, StaysWithinItsBytes) {
    const std::size_t most = 64 * 1024;
    NoteAnswerCache cache(most);
    // Larger than a sixteenth of the bound: never kept.
    cache.keep("big.md", settledKey(1), settledKey(1), answerOf(most / 16 + 1), FileStamp::clock());
    EXPECT_EQ(cache.size(), 0u);
    for (int i = 0; i < 200; ++i) {
        const std::string path = "n" + std::to_string(i) + ".md";
        cache.keep(path, settledKey(1, i), settledKey(1, i), answerOf(1000), FileStamp::clock());
        EXPECT_LE(cache.bytes(), most);
        EXPECT_NE(cache.find(path, settledKey(1, i)), nullptr);  // the newest is always there
    }
    EXPECT_GT(cache.size(), 10u);
    // Kept again for the same path: replaced, not counted twice.
    const std::size_t bytes = cache.bytes();
    cache.keep("n199.md", settledKey(2, 199), settledKey(2, 199), answerOf(1000), FileStamp::clock());
    EXPECT_EQ(cache.bytes(), bytes);
    EXPECT_EQ(cache.find("n199.md", settledKey(1, 199)), nullptr);
}

// Changes the service is not told of, each of which keeps the note's size and puts its
// modification time back: the answer kept before must not be given again.
TEST(NoteAnswerCache, OutsideChangesThatKeepSizeAndTimeAreSeen) {
    const testing::FineClock fine;
    struct Case {
        const char* name;
        std::function<void(const fs::path& note)> change;
    };
    const std::vector<Case> cases = {
        {"rewritten in place", [](const fs::path& note) { std::ofstream(note, std::ios::binary | std::ios::in) << "Other"; }},
        {"replaced by a new file",
         [](const fs::path& note) {
             std::ofstream(note.string() + ".new", std::ios::binary) << "Other text [[b]]\n";
             fs::rename(note.string() + ".new", note);
         }},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const fs::path vault = dir / "vault";
        dir.write("vault/a.md", "Start text [[b]]\n");
        dir.write("vault/b.md", "b");
        settleNewFiles(vault);
        struct stat before{};
        ::stat((vault / "a.md").c_str(), &before);
        VaultService service(vault);
        const std::string first = *service.readNoteAnswer("a.md");
        EXPECT_EQ(service.keptAnswers(), 1u) << c.name;
        EXPECT_EQ(*service.readNoteAnswer("a.md"), first) << c.name;

        c.change(vault / "a.md");
        const timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
        ::utimensat(AT_FDCWD, (vault / "a.md").c_str(), times, 0);
        VaultService fresh(vault);
        const std::string expected = encodeRecord(fresh.readNote("a.md"));
        EXPECT_NE(expected, first) << c.name;
        EXPECT_EQ(*service.readNoteAnswer("a.md"), expected) << c.name;
    }
}

// After every step of a random run of changes through the service and from outside (told to the
// service as its watcher would), every note's answer, read twice, is the one a service built
// afresh gives; notes left alone keep their answers across steps.
TEST(NoteAnswerCache, EveryStepAnswersAsAFreshRead) {
    const testing::FineClock fine;
    const std::size_t steps = testing::envNumber("WELMORA_DIFF_STEPS", 60);
    const auto seed = static_cast<std::uint32_t>(testing::envNumber("WELMORA_DIFF_SEED", 20261216));
    TempDir dir;
    const fs::path vault = dir / "vault";
    fs::create_directories(vault);
    testing::RandomNotes random(seed);
    for (int i = 0; i < 12; ++i) dir.write("vault/" + random.path(), random.text());
    settleNewFiles(vault);

    auto coordinator = std::make_shared<EditCoordinator>(1000);
    VaultService service(vault, coordinator);
    std::size_t answered = 0, givenAgain = 0;
    std::vector<std::string> asked;
    for (std::size_t i = 0; i < steps; ++i) {
        const std::string what = randomStep(random, vault, service, *coordinator);
        settleNewFiles(vault);

        VaultService fresh(vault);
        // Every note now, and every path asked before (some gone or moved since).
        for (const NoteSummaryDTO& note : fresh.listNotes(std::nullopt, true, 0, 0).items) {
            if (std::find(asked.begin(), asked.end(), note.path) == asked.end()) asked.push_back(note.path);
        }
        for (const std::string& path : asked) {
            const std::string expected = outcome([&] { return encodeRecord(fresh.readNote(path)); });
            const void* previous = nullptr;
            for (int read = 0; read < 2; ++read) {
                std::shared_ptr<const std::string> answer;
                const std::string actual = outcome([&] {
                    answer = service.readNoteAnswer(path);
                    return *answer;
                });
                if (actual != expected) {
                    ADD_FAILURE() << "step " << i << " (" << what << ", seed " << seed << "), read " << read << " of " << path
                                  << ":\nexpected " << expected << "\nactual   " << actual;
                    return;
                }
                if (!answer) break;
                // The same answer object again: it was kept and given from the cache.
                if (read == 0) ++answered;
                if (read == 1 && answer.get() == previous) ++givenAgain;
                previous = answer.get();
            }
        }
    }
    // Every settled note that reads is kept at its first read and given again at its second.
    EXPECT_GT(answered, steps);
    EXPECT_EQ(givenAgain, answered);
}

}  // namespace welmora
