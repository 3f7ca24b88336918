// The vault service keeps its indexes in a cache folder between runs and, at the next start,
// reads only the notes whose files changed: every answer after a restart equals that of a service
// built afresh without a cache, whatever happened outside meanwhile (edits that keep a file's size
// and modification time, creates, deletes, moves, folder moves, unreadable notes) and whatever
// became of the cache itself (cut short, overwritten, another vault's, held by another service).
// The run is seeded; WELMORA_DIFF_STEPS sets its length (WELMORA_DIFF_SEED its seed).
#include "kit/vault/index_cache.hpp"
#include "server/vault_service.hpp"

#include "server/service_answers.hpp"
#include "support/fine_clock.hpp"
#include "support/random_notes.hpp"
#include "support/scratch_mount.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using welmora::testing::ScratchMount;
using welmora::testing::TempDir;

namespace welmora {
namespace {

using testing::letTheClockTick;

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeAll(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes; }

// The files of a cache folder: the file of notes and the full-text databases.
std::vector<fs::path> cacheFiles(const fs::path& cache) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(cache))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

fs::path databaseIn(const fs::path& cache) {
    for (const fs::path& file : cacheFiles(cache))
        if (file.filename().native().starts_with("search-")) return file;
    return {};
}

class OutsideRun : public testing::RandomNotes {
public:
    OutsideRun(const fs::path& vault, std::uint32_t seed) : RandomNotes(seed), vault_(vault) {}

    std::vector<fs::path> notes() {
        std::vector<fs::path> found;
        for (const auto& entry : fs::recursive_directory_iterator(vault_))
            if (entry.is_regular_file() && entry.path().extension() == ".md") found.push_back(entry.path());
        std::sort(found.begin(), found.end());
        return found;
    }

    // One change made outside while no service runs; what it was.
    std::string outsideChange() {
        const std::vector<fs::path> existing = notes();
        const int kind = existing.empty() ? 0 : number(0, 8);
        if (kind == 0) {
            const fs::path at = vault_ / path();
            fs::create_directories(at.parent_path());
            std::ofstream(at, std::ios::binary) << text();
            return "create " + at.string();
        }
        const fs::path& note = pick(existing);
        switch (kind) {
            case 1: {
                // The same number of bytes, other words, and the modification time put back: only
                // the change time (and the text) tells.
                const auto modified = fs::last_write_time(note);
                std::string bytes = readAll(note);
                for (char& c : bytes)
                    if (c == 'r') c = 'q';
                writeAll(note, bytes);
                fs::last_write_time(note, modified);
                return "same-size edit " + note.string();
            }
            case 2: {
                // Replaced by another file of the same size and modification time: a new inode.
                const auto modified = fs::last_write_time(note);
                std::string bytes = readAll(note);
                for (char& c : bytes)
                    if (c == 's') c = 'm';
                const fs::path beside = note.parent_path() / ".replacement";
                writeAll(beside, bytes);
                fs::last_write_time(beside, modified);
                fs::rename(beside, note);
                return "same-size replace " + note.string();
            }
            case 3: std::ofstream(note, std::ios::binary | std::ios::app) << text(); return "append " + note.string();
            case 4: writeAll(note, "bad \xff\xfe bytes"); return "not UTF-8 " + note.string();
            case 5: fs::remove(note); return "delete " + note.string();
            case 6: {
                const fs::path to = vault_ / path();
                if (fs::exists(to)) return "no move";
                fs::create_directories(to.parent_path());
                fs::rename(note, to);
                return "move " + note.string() + " -> " + to.string();
            }
            default: {
                const std::string folder = pick(std::vector<std::string>{"a", "b", "a/c", "B"});
                const std::string to = pick(std::vector<std::string>{"b/moved", "moved", "a/c/deep"}) + std::to_string(number(0, 3));
                if (!fs::is_directory(vault_ / folder) || fs::exists(vault_ / to) || to.starts_with(folder + "/")) return "no folder move";
                fs::create_directories((vault_ / to).parent_path());
                fs::rename(vault_ / folder, vault_ / to);
                return "folder move " + folder + " -> " + to;
            }
        }
    }

    // Something done to the cache between runs; what it was ("" when nothing).
    std::string spoil(const fs::path& cache, const fs::path& otherCache) {
        const fs::path notesFile = cache / "notes";
        const fs::path database = databaseIn(cache);
        if (!fs::exists(notesFile) || database.empty()) return "";
        switch (number(0, 9)) {
            case 0: fs::resize_file(notesFile, fs::file_size(notesFile) / 2); return "notes file cut short";
            case 1: {
                std::string bytes = readAll(notesFile);
                bytes[bytes.size() / 3] ^= 0x5a;
                writeAll(notesFile, bytes);
                return "a byte of the notes file changed";
            }
            case 2: fs::resize_file(database, fs::file_size(database) / 2); return "database cut short";
            case 3: {
                std::string bytes = readAll(database);
                for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64 && i < bytes.size(); ++i) bytes[i] = 'x';
                writeAll(database, bytes);
                return "database overwritten in part";
            }
            case 4: writeAll(notesFile, "garbage"); return "notes file is garbage";
            case 5: fs::remove(database); return "database removed";
            case 6: {
                // Another vault's cache in this vault's folder.
                for (const fs::path& file : cacheFiles(cache)) fs::remove(file);
                for (const fs::path& file : cacheFiles(otherCache)) fs::copy_file(file, cache / file.filename());
                return "another vault's cache";
            }
            default: return "";
        }
    }

private:
    fs::path vault_;
};

TEST(VaultServiceCache, EveryRestartAnswersAsAFreshBuild) {
    const testing::FineClock fine;
    const std::size_t restarts = testing::envNumber("WELMORA_DIFF_STEPS", 40);
    const auto seed = static_cast<std::uint32_t>(testing::envNumber("WELMORA_DIFF_SEED", 20261215));
    TempDir dir;
    const fs::path vault = dir / "vault";
    const fs::path cache = dir / "cache";
    fs::create_directories(vault);
    OutsideRun run(vault, seed);
    for (int i = 0; i < 16; ++i) {
        const fs::path note = vault / run.path();
        fs::create_directories(note.parent_path());
        std::ofstream(note, std::ios::binary) << run.text();
    }
    // Another vault, whose cache may turn up in this one's folder.
    const fs::path other = dir / "other";
    const fs::path otherCache = dir / "other-cache";
    dir.write("other/alpha.md", "# Other\n\nriver [[beta]]\n");
    { auto service = std::make_unique<VaultService>(other, nullptr, VaultService::Indexing::atOnce, otherCache); }

    std::size_t fromCache = 0;
    for (std::size_t i = 0; i < restarts; ++i) {
        letTheClockTick();
        std::string what;
        {
            VaultService service(vault, nullptr, VaultService::Indexing::atOnce, cache);
            const VaultService::Reading reading = service.lastReading();
            if (reading.fromCache) ++fromCache;
            VaultService fresh(vault);
            const nlohmann::json expected = testing::serviceAnswers(fresh);
            const nlohmann::json actual = testing::serviceAnswers(service);
            if (expected != actual) {
                ADD_FAILURE() << "restart " << i << " (seed " << seed << ") differs from a fresh build:\n"
                              << nlohmann::json::diff(expected, actual).dump(1);
                return;
            }
            // Now and then the service changes a note itself, which the cache keeps as it ends.
            try {
                if (run.chance(30)) service.writeNote(run.path(), run.text(), WriteMode::overwrite);
            } catch (const VaultServiceError&) {
                // A note that is not UTF-8 is left as it is.
            }
        }
        letTheClockTick();
        for (int changes = run.number(0, 4); changes > 0; --changes) what += run.outsideChange() + "; ";
        if (run.chance(30)) what += run.spoil(cache, otherCache);
    }
    // Most restarts took what the cache held.
    EXPECT_GT(fromCache, restarts / 2);
}

// On an unchanged vault a restart reads no note: everything comes from the cache.
TEST(VaultServiceCache, AnUnchangedVaultIsTakenFromTheCacheAlone) {
    const testing::FineClock fine;
    TempDir dir;
    dir.write("vault/a.md", "# A\n\nriver [[b]] #topic\n");
    dir.write("vault/sub/b.md", "---\ntags: [stone]\n---\nriver [[a]] [up](../a.md)\n");
    dir.write("vault/sub/c.md", "quartz, see [[missing]]\n");
    dir.write("vault/bad.md", "not \xff UTF-8");
    const fs::path cache = dir / "cache";
    letTheClockTick();
    { auto first = std::make_unique<VaultService>(dir / "vault", nullptr, VaultService::Indexing::atOnce, cache); }
    VaultService again(dir / "vault", nullptr, VaultService::Indexing::atOnce, cache);
    EXPECT_TRUE(again.lastReading().fromCache);
    EXPECT_EQ(again.lastReading().notesRead, 0u);
    VaultService fresh(dir / "vault");
    EXPECT_EQ(testing::serviceAnswers(again), testing::serviceAnswers(fresh)) << nlohmann::json::diff(testing::serviceAnswers(fresh), testing::serviceAnswers(again)).dump(1);
}

// Each outside change reads again the notes it touched, and those only.
TEST(VaultServiceCache, ARestartReadsTheChangedNotesOnly) {
    const testing::FineClock fine;
    struct Case {
        const char* what;
        std::function<void(const TempDir&)> change;
        std::size_t notesRead;
    };
    const std::vector<Case> cases = {
        {"nothing", [](const TempDir&) {}, 0},
        {"an edit keeping size and modification time",
         [](const TempDir& dir) {
             const fs::path note = dir / "vault/a.md";
             const auto modified = fs::last_write_time(note);
             writeAll(note, "# A\n\nmaple [[b]] #topic\n");
             fs::last_write_time(note, modified);
         },
         1},
        {"a replacement of the same size and modification time",
         [](const TempDir& dir) {
             const fs::path note = dir / "vault/a.md";
             const auto modified = fs::last_write_time(note);
             writeAll(dir / "vault/.new", "# A\n\nember [[b]] #topic\n");
             fs::last_write_time(dir / "vault/.new", modified);
             fs::rename(dir / "vault/.new", note);
         },
         1},
        {"a new note", [](const TempDir& dir) { dir.write("vault/d.md", "river [[a]]\n"); }, 1},
        {"a deleted note", [](const TempDir& dir) { fs::remove(dir / "vault/sub/c.md"); }, 0},
        {"a moved note", [](const TempDir& dir) { fs::rename(dir / "vault/sub/c.md", dir / "vault/c.md"); }, 1},
        {"a moved folder", [](const TempDir& dir) { fs::rename(dir / "vault/sub", dir / "vault/moved"); }, 2},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        TempDir dir;
        dir.write("vault/a.md", "# A\n\nriver [[b]] #topic\n");
        dir.write("vault/sub/b.md", "---\ntags: [stone]\n---\nriver [[a]] [up](../a.md)\n");
        dir.write("vault/sub/c.md", "quartz, see [[missing]] and [[d]]\n");
        const fs::path cache = dir / "cache";
        letTheClockTick();
        { auto first = std::make_unique<VaultService>(dir / "vault", nullptr, VaultService::Indexing::atOnce, cache); }
        letTheClockTick();
        test.change(dir);
        VaultService again(dir / "vault", nullptr, VaultService::Indexing::atOnce, cache);
        EXPECT_TRUE(again.lastReading().fromCache);
        EXPECT_EQ(again.lastReading().notesRead, test.notesRead);
        VaultService fresh(dir / "vault");
        EXPECT_EQ(testing::serviceAnswers(again), testing::serviceAnswers(fresh)) << nlohmann::json::diff(testing::serviceAnswers(fresh), testing::serviceAnswers(again)).dump(1);
    }
}

// On a file system that stamps files in whole seconds (ext4 with 128-byte inodes, like FAT's two
// seconds or a network mount's), an edit of the same size in the second the service read the
// note leaves its size, times and inode as they were. The next start reads it again all the same:
// search, backlinks and a move that rewrites its links see the new text, not the one kept.
TEST(VaultServiceCache, AnEditInTheSecondANoteWasReadIsSeenAfterARestart) {
    TempDir dir;
    const ScratchMount coarse = ScratchMount::coarseExt4(dir / "coarse");
    if (!coarse) GTEST_SKIP() << coarse.whyNot();
    const fs::path vault = dir / "coarse/vault";
    const fs::path cache = dir / "cache";
    fs::create_directories(vault);
    writeAll(vault / "one.md", "# One\n");
    writeAll(vault / "two.md", "# Two\n");
    auto second = [](const fs::path& file) {
        struct stat facts{};
        ::stat(file.c_str(), &facts);
        return facts.st_ctim.tv_sec;
    };
    // The edit must fall in the second of the reading: tried again, from the start of a second,
    // when the clock moved on meanwhile.
    bool sameSecond = false;
    for (int attempt = 0; attempt < 5 && !sameSecond; ++attempt) {
        fs::remove_all(cache);
        while (FileStamp::clock() % 1'000'000'000 > 200'000'000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        writeAll(vault / "a.md", "alpha words [[one]]\n");
        const auto written = second(vault / "a.md");
        {
            VaultService first(vault, nullptr, VaultService::Indexing::atOnce, cache);
            ASSERT_EQ(first.search("alpha", 10).items.size(), 1u);
            std::ofstream(vault / "a.md", std::ios::binary | std::ios::in) << "gamma words [[two]]\n";
        }
        sameSecond = second(vault / "a.md") == written;
    }
    if (!sameSecond) GTEST_SKIP() << "the machine is too busy to edit a note within the second it was read";

    VaultService again(vault, nullptr, VaultService::Indexing::atOnce, cache);
    EXPECT_TRUE(again.lastReading().fromCache);
    EXPECT_EQ(again.search("alpha", 10).items.size(), 0u);
    ASSERT_EQ(again.search("gamma", 10).items.size(), 1u);
    EXPECT_EQ(again.backlinks("one.md").items.size(), 0u);
    ASSERT_EQ(again.backlinks("two.md").items.size(), 1u);
    {
        VaultService fresh(vault);
        EXPECT_EQ(testing::serviceAnswers(again), testing::serviceAnswers(fresh));
    }
    const MoveResultDTO moved = again.moveNote("two.md", "three.md", true);
    EXPECT_EQ(moved.updatedLinks, 1);
    EXPECT_TRUE(moved.linksNotUpdated.empty());
    EXPECT_EQ(readAll(vault / "a.md"), "gamma words [[three]]\n");
}

// With the cache folder on a disk that is full, agents' writes are found by search at once (the
// index goes on in memory), as they would be by a service built afresh; the failure is said
// once. When the disk has room again by the end, the indexes are kept and the next start takes
// them; when it has not, the next start reads what it must and answers as well.
TEST(VaultServiceCache, WritesOnAFullCacheDiskAreFoundAndKeptOnceThereIsRoom) {
    const testing::FineClock fine;
    TempDir dir;
    const ScratchMount disk = ScratchMount::tmpfs(dir / "disk", 1u << 20);
    if (!disk) GTEST_SKIP() << disk.whyNot();
    const fs::path vault = dir / "vault";
    dir.write("vault/a.md", "# A\n\nalpha stone\n");
    dir.write("vault/b.md", "beta stone [[a]]\n");
    // The notes the writes leave alone are settled before the first reading, so that the next
    // start trusts them whatever the machine's speed.
    letTheClockTick();
    std::string words;
    for (int i = 0; i < 5000; ++i) words += "word" + std::to_string(i) + (i % 12 == 11 ? ".\n" : " ");
    for (const bool roomAgain : {true, false}) {
        SCOPED_TRACE(roomAgain ? "room again by the end" : "still full at the next start");
        const fs::path cache = disk.folder() / "cache";
        fs::remove_all(cache);
        const std::string made = roomAgain ? "c.md" : "d.md";
        const std::string word = roomAgain ? "omega" : "sigma";
        {
            VaultService service(vault, nullptr, VaultService::Indexing::atOnce, cache);
            service.saveIndexCache();
            ASSERT_TRUE(fs::exists(cache / "notes"));
            disk.fill();
            ::testing::internal::CaptureStderr();
            service.writeNote("a.md", "# A\n\nzebra stone " + words, WriteMode::overwrite);
            service.writeNote(made, word + " " + words, WriteMode::create);
            const std::string said = ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(said.find("the full-text index cannot be written"), said.rfind("the full-text index cannot be written")) << said;
            EXPECT_NE(said.find("database or disk is full"), std::string::npos) << said;
            EXPECT_EQ(service.search("zebra", 10).items.size(), 1u);
            EXPECT_EQ(service.search("alpha", 10).items.size(), 0u);
            EXPECT_EQ(service.search(word, 10).items.size(), 1u);
            VaultService fresh(vault);
            EXPECT_EQ(testing::serviceAnswers(service), testing::serviceAnswers(fresh));
            if (roomAgain) disk.makeRoom();
            letTheClockTick();
        }
        // Kept with the notes written meanwhile, or left as it was before them.
        EXPECT_EQ(readAll(cache / "notes").find(made) != std::string::npos, roomAgain);
        VaultService again(vault, nullptr, VaultService::Indexing::atOnce, cache);
        if (roomAgain) {
            // Only the notes just written may be read again (their stamps were taken as they
            // were written: one taken later than the settling time after its write, as on a busy
            // machine, is trusted); else the vault is read whole.
            EXPECT_TRUE(again.lastReading().fromCache);
            EXPECT_LE(again.lastReading().notesRead, 2u);
        }
        VaultService fresh(vault);
        EXPECT_EQ(testing::serviceAnswers(again), testing::serviceAnswers(fresh));
        disk.makeRoom();
    }
}

// The cache holds the notes' text: its folder and files are the user's alone, whatever stood
// there before. A link at the file of notes' name is replaced, never written through; a file of
// notes the user made unreadable (or that others could read) is replaced by one of mode 0600;
// leftovers of writes that never ended go.
TEST(VaultServiceCache, TheCacheIsWrittenAsFilesOfTheUsersAlone) {
    TempDir dir;
    dir.write("vault/a.md", "# A\n\nriver\n");
    const fs::path cache = dir / "cache";
    fs::create_directories(cache);
    ::chmod(cache.c_str(), 0755);
    const fs::path victim = dir.write("victim", "the user's own file");
    fs::create_symlink(victim, cache / "notes");
    dir.write("cache/.notes.tmp-Ab12Cd", "left by a run that was killed");
    auto modeOf = [](const fs::path& path) {
        struct stat facts{};
        ::lstat(path.c_str(), &facts);
        return facts.st_mode & 07777;
    };
    { VaultService service(dir / "vault", nullptr, VaultService::Indexing::atOnce, cache); }
    EXPECT_EQ(readAll(victim), "the user's own file");
    EXPECT_FALSE(fs::is_symlink(cache / "notes"));
    EXPECT_EQ(modeOf(cache), 0700u);
    EXPECT_EQ(cacheFiles(cache).size(), 2u);  // the file of notes and one database, nothing else
    for (const fs::path& file : cacheFiles(cache)) EXPECT_EQ(modeOf(file), 0600u) << file;

    for (const mode_t mode : {0000, 0644}) {
        SCOPED_TRACE(mode);
        ::chmod((cache / "notes").c_str(), mode);
        {
            VaultService service(dir / "vault", nullptr, VaultService::Indexing::atOnce, cache);
            service.writeNote("b.md", "stone " + std::to_string(mode) + "\n", WriteMode::overwrite);
        }
        EXPECT_EQ(modeOf(cache / "notes"), 0600u);
        VaultService again(dir / "vault", nullptr, VaultService::Indexing::atOnce, cache);
        EXPECT_TRUE(again.lastReading().fromCache);
        EXPECT_EQ(again.search("stone", 5).items.size(), 1u);
    }
}

// The files of a folder, each with its bytes (links as "-> target"), and the folder's mode.
std::map<std::string, std::string> folderContents(const fs::path& folder) {
    std::map<std::string, std::string> contents;
    struct stat facts{};
    ::lstat(folder.c_str(), &facts);
    contents["."] = std::to_string(facts.st_mode & 07777);
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().native();
        if (entry.is_symlink()) contents[name] = "-> " + fs::read_symlink(entry.path()).native();
        else if (entry.is_directory()) contents[name] = "(folder) " + std::to_string(folderContents(entry.path()).size());
        else contents[name] = readAll(entry.path());
    }
    return contents;
}

std::size_t databasesIn(const fs::path& cache) {
    std::size_t databases = 0;
    for (const fs::path& file : cacheFiles(cache)) databases += file.filename().native().starts_with("search-") ? 1 : 0;
    return databases;
}

// What stands at the cache's places and is not the cache's own is never written through, taken
// or removed. A link in the cache folder's place is replaced by a folder of the user's alone and
// what it leads to stays as it was (the build before wrote the notes' text there, closed the
// folder to everyone else and removed the user's files named like databases). A user's files in
// the cache folder named like its databases, but not in the form it names them, stay, as does a
// link named exactly like one.
TEST(VaultServiceCache, NothingAtTheCachesPlacesThatIsNotItsOwnIsWrittenThroughOrRemoved) {
    const testing::FineClock fine;
    TempDir dir;
    dir.write("vault/a.md", "# A\n\nriver\n");
    const fs::path elsewhere = dir / "elsewhere";
    dir.write("elsewhere/search-report.db", "the user's report");
    dir.write("elsewhere/search-0C9C7F4E-5B5D-4E36-9E8F-2A8F3B1C7D10.db", "named as the cache names its databases");
    dir.write("elsewhere/notes", "the user's notes");
    ::chmod(elsewhere.c_str(), 0755);
    const std::map<std::string, std::string> before = folderContents(elsewhere);
    fs::create_directories(dir / "caches");
    const fs::path cache = dir / "caches/vault";
    fs::create_directory_symlink(elsewhere, cache);
    letTheClockTick();
    { VaultService service(dir / "vault", nullptr, VaultService::Indexing::atOnce, cache); }
    EXPECT_EQ(folderContents(elsewhere), before);
    ASSERT_FALSE(fs::is_symlink(cache));
    ASSERT_TRUE(fs::is_directory(cache));
    struct stat facts{};
    ::lstat(cache.c_str(), &facts);
    EXPECT_EQ(facts.st_mode & 07777, 0700u);
    EXPECT_EQ(cacheFiles(cache).size(), 2u);  // the file of notes and its database
    {
        VaultService again(dir / "vault", nullptr, VaultService::Indexing::atOnce, cache);
        EXPECT_TRUE(again.lastReading().fromCache);
        EXPECT_EQ(again.search("river", 5).items.size(), 1u);
    }

    // In the cache folder itself: a user's files named like databases, a link named exactly like
    // one, and a database of an earlier run that nothing holds any more, which goes.
    dir.write("caches/vault/search-report.db", "the user's report");
    dir.write("caches/vault/search-old.db", "the user's old search");
    fs::create_symlink(elsewhere / "search-0C9C7F4E-5B5D-4E36-9E8F-2A8F3B1C7D10.db", cache / "search-1D9C7F4E-5B5D-4E36-9E8F-2A8F3B1C7D10.db");
    dir.write("caches/vault/search-2E9C7F4E-5B5D-4E36-9E8F-2A8F3B1C7D10.db", "");
    {
        VaultService service(dir / "vault", nullptr, VaultService::Indexing::atOnce, cache);
        service.writeNote("b.md", "stone\n", WriteMode::create);
    }
    EXPECT_EQ(dir.read("caches/vault/search-report.db"), "the user's report");
    EXPECT_EQ(dir.read("caches/vault/search-old.db"), "the user's old search");
    EXPECT_TRUE(fs::is_symlink(cache / "search-1D9C7F4E-5B5D-4E36-9E8F-2A8F3B1C7D10.db"));
    EXPECT_FALSE(fs::exists(cache / "search-2E9C7F4E-5B5D-4E36-9E8F-2A8F3B1C7D10.db"));
    EXPECT_EQ(folderContents(elsewhere), before);
}

// A folder where the file of notes belongs, or a file where the cache folder belongs, is not the
// cache's: it is left as it is, nothing is kept, and no database is left behind by any start (the
// build before left one more full-text database, as large as the notes' text, at every start).
// Databases earlier runs left that no file of notes names go too.
TEST(VaultServiceCache, WhereTheCacheCannotBeKeptNoDatabaseIsLeftBehind) {
    TempDir dir;
    dir.write("vault/a.md", "# A\n\nriver\n");
    const fs::path cache = dir / "cache";
    dir.write("cache/notes/the user's.txt", "kept");
    dir.write("cache/search-3F9C7F4E-5B5D-4E36-9E8F-2A8F3B1C7D10.db", "left by an earlier run");
    for (int start = 0; start < 3; ++start) {
        SCOPED_TRACE(start);
        {
            VaultService service(dir / "vault", nullptr, VaultService::Indexing::atOnce, cache);
            EXPECT_FALSE(service.lastReading().fromCache);
            service.writeNote("b.md", "stone " + std::to_string(start) + "\n", WriteMode::overwrite);
            EXPECT_EQ(service.search("stone", 5).items.size(), 1u);
        }
        EXPECT_EQ(databasesIn(cache), 0u);
        EXPECT_EQ(dir.read("cache/notes/the user's.txt"), "kept");
    }

    const fs::path file = dir / "file-cache";
    dir.write("file-cache", "a file of the user's");
    {
        VaultService service(dir / "vault", nullptr, VaultService::Indexing::atOnce, file);
        EXPECT_EQ(service.search("river", 5).items.size(), 1u);
    }
    EXPECT_EQ(dir.read("file-cache"), "a file of the user's");
}

// Two services of one vault at once: the second cannot take the database the first holds, reads
// the vault whole and answers as well; after both, a start takes the cache again.
TEST(VaultServiceCache, TwoServicesNeverShareOneDatabase) {
    const testing::FineClock fine;
    TempDir dir;
    dir.write("vault/a.md", "# A\n\nriver [[b]]\n");
    dir.write("vault/b.md", "stone #tag\n");
    const fs::path cache = dir / "cache";
    letTheClockTick();
    { auto first = std::make_unique<VaultService>(dir / "vault", nullptr, VaultService::Indexing::atOnce, cache); }
    {
        VaultService one(dir / "vault", nullptr, VaultService::Indexing::atOnce, cache);
        VaultService two(dir / "vault", nullptr, VaultService::Indexing::atOnce, cache);
        EXPECT_TRUE(one.lastReading().fromCache);
        EXPECT_FALSE(two.lastReading().fromCache);
        one.writeNote("c.md", "river again [[a]]\n", WriteMode::create);
        two.update({"c.md"});
        VaultService fresh(dir / "vault");
        EXPECT_EQ(testing::serviceAnswers(one), testing::serviceAnswers(fresh));
        EXPECT_EQ(testing::serviceAnswers(two), testing::serviceAnswers(fresh));
    }
    letTheClockTick();
    VaultService after(dir / "vault", nullptr, VaultService::Indexing::atOnce, cache);
    EXPECT_TRUE(after.lastReading().fromCache);
    VaultService fresh(dir / "vault");
    EXPECT_EQ(testing::serviceAnswers(after), testing::serviceAnswers(fresh));
    // One database is left, the one the file of notes names (which `after` now works in): the
    // other was removed once no service held it.
    std::size_t databases = 0;
    for (const fs::path& file : cacheFiles(cache)) databases += file.filename().native().starts_with("search-") ? 1 : 0;
    EXPECT_EQ(databases, 1u);
}

}  // namespace
}  // namespace welmora
