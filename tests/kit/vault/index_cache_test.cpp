// The file of kept indexes as the next opening reads it: a file whose bytes are all as written is
// taken, and one whose bytes changed in any place is read whole again, even where the change still
// parses as a record (a digit of a size, a letter of a path, a tag or a link's text), so that
// no answer comes from bytes the program did not write.
#include "kit/vault/index_cache.hpp"

#include "support/fine_clock.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace welmora {

// The seal of a file of notes, for a spoil that is sealed again (and so still trusted).
struct IndexCacheTestAccess {
    static std::string sealed(std::string body) { return IndexCache::sealed(std::move(body)); }
};

namespace {

using testing::TempDir;

std::string readCacheFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeCacheFile(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes; }

// What a vault's indexes answer: every note with its tags and backlinks.
struct KeptAnswers {
    std::vector<std::string> notes;
    std::vector<std::vector<std::string>> tags;
    std::vector<std::vector<Backlink>> backlinks;
    friend bool operator==(const KeptAnswers&, const KeptAnswers&) = default;
    friend void PrintTo(const KeptAnswers& answers, std::ostream* out) {
        for (std::size_t i = 0; i < answers.notes.size(); ++i) {
            *out << "\n" << answers.notes[i] << ": tags";
            for (const std::string& tag : answers.tags[i]) *out << " " << tag;
            *out << "; backlinks";
            for (const Backlink& link : answers.backlinks[i]) *out << " " << link.source.relativePath << " \"" << link.displayText << "\"";
        }
    }
};

KeptAnswers keptAnswers(const IndexCache::Indexes& made) {
    KeptAnswers answers;
    for (const Note& note : made.vault->notes()) {
        answers.notes.push_back(note.relativePath);
        answers.tags.push_back(made.tags.tags(note));
        answers.backlinks.push_back(made.links.backlinks(note));
    }
    return answers;
}

// Where `text` stands in `bytes`, which must hold it once.
std::size_t onlyPlaceOf(const std::string& bytes, std::string_view text) {
    const std::size_t at = bytes.find(text);
    EXPECT_NE(at, std::string::npos) << text;
    EXPECT_EQ(bytes.find(text, at + 1), std::string::npos) << text << " stands in the file once";
    return at;
}

// Where the text of Lion's backlink from Zebra stands: in Lion's record, which comes before
// Zebra's.
std::size_t backlinkText(const std::string& bytes) {
    const std::size_t at = bytes.find("mane", onlyPlaceOf(bytes, "Lion.md"));
    EXPECT_LT(at, onlyPlaceOf(bytes, "Zebra.md"));
    return at;
}

class IndexCacheFile : public ::testing::Test {
protected:
    void SetUp() override {
        vault.write("Zebra.md", "# Zebra\n\nStripes and [[Lion|the lion's mane]] #quokka\n");
        vault.write("Lion.md", "# Lion\n\nSee [[Zebra]] and [[Hyena]].\n");
        vault.write("Hyena.md", "# Hyena\n\nBack to [[Lion]] #savanna/night\n");
        for (int i = 0; i < 9; ++i) vault.write("herd/Member " + std::to_string(i) + ".md", "member of the [[Zebra]] herd #herd\n");
        testing::letTheClockTick();
    }

    // The indexes kept once and taken back whole, as after an ordinary restart (an opening
    // holds its database until its indexes go).
    void keep() {
        {
            IndexCache::Indexes made = cache.open(vault.path());
            ASSERT_TRUE(cache.save(*made.vault, made.links, made.tags, *made.search, made.stamps));
        }
        fresh = keptAnswers(IndexCache(folder.path() / "fresh").read(vault.path()));
        IndexCache::Indexes again = cache.open(vault.path());
        ASSERT_TRUE(again.fromCache);
        ASSERT_EQ(again.notesRead, 0u);
        ASSERT_EQ(keptAnswers(again), fresh);
    }

    const testing::FineClock fine;
    TempDir vault;
    TempDir folder;
    IndexCache cache{folder.path() / "cache"};
    KeptAnswers fresh;
};

// One byte changed inside a record, its seal left as it was: the file is refused and every note
// read again. The same change sealed again parses and is taken, which shows the record still
// reads: only the seal tells the change.
TEST_F(IndexCacheFile, AByteChangedInsideARecordIsReadWholeAgain) {
    struct Spoil {
        const char* what;
        // The byte's offset in the file as kept.
        std::size_t (*at)(const std::string& bytes);
        unsigned char to;
        // What the change does to the notes read when sealed again.
        std::size_t notesReadWhenSealed;
    };
    const Spoil spoils[] = {
        // The size in the stamp after the path: that note alone would be read again.
        {"a digit of a note's size", [](const std::string& b) { return onlyPlaceOf(b, "Zebra.md") + 8; }, 0, 1},
        {"a letter of a note's path", [](const std::string& b) { return onlyPlaceOf(b, "Zebra.md") + 4; }, 'o', 1},
        // These change answers without anything being read.
        {"a letter of a tag", [](const std::string& b) { return onlyPlaceOf(b, "quokka") + 5; }, 'o', 0},
        // Lion's record, before Zebra's (whose link's text is the same), keeps its backlink's text.
        {"a letter of a backlink's text", [](const std::string& b) { return backlinkText(b) + 1; }, 'i', 0},
    };
    for (const Spoil& spoil : spoils) {
        SCOPED_TRACE(spoil.what);
        ASSERT_NO_FATAL_FAILURE(keep());
        const fs::path file = cache.folder() / "notes";
        const std::string kept = readCacheFile(file);
        std::string bytes = kept;
        ASSERT_GE(kept.size(), 8u);
        const std::size_t at = spoil.at(kept);
        ASSERT_LT(at, kept.size() - 8) << "the byte lies before the seal";
        ASSERT_NE(static_cast<unsigned char>(bytes[at]), spoil.to);
        bytes[at] = static_cast<char>(spoil.to);

        // Sealed again, in a copy of the cache (an opening that reads a note changes the
        // database in place, which would then tell the change itself).
        {
            const IndexCache copy(folder.path() / "sealed again");
            fs::remove_all(copy.folder());
            fs::copy(cache.folder(), copy.folder());
            writeCacheFile(copy.folder() / "notes", IndexCacheTestAccess::sealed(bytes.substr(0, bytes.size() - 8)));
            IndexCache::Indexes sealedAgain = copy.open(vault.path());
            EXPECT_TRUE(sealedAgain.fromCache) << "the changed record still parses";
            EXPECT_EQ(sealedAgain.notesRead, spoil.notesReadWhenSealed);
        }

        writeCacheFile(file, bytes);
        IndexCache::Indexes made = cache.open(vault.path());
        EXPECT_FALSE(made.fromCache);
        EXPECT_EQ(made.notesRead, made.vault->notes().size());
        EXPECT_EQ(keptAnswers(made), fresh);
    }
}

// The seal itself, the file cut short or grown by a byte: read whole again.
TEST_F(IndexCacheFile, AFileNotAsSealedIsReadWholeAgain) {
    struct Spoil {
        const char* what;
        void (*spoil)(std::string& bytes);
    };
    const Spoil spoils[] = {
        {"a byte of the seal", [](std::string& b) { b[b.size() - 3] ^= 0x01; }},
        {"the last byte gone", [](std::string& b) { b.pop_back(); }},
        {"a byte added", [](std::string& b) { b.push_back('\0'); }},
        {"a byte added before the seal", [](std::string& b) { b.insert(b.size() - 8, 1, '\0'); }},
        {"nothing but the seal", [](std::string& b) { b = b.substr(b.size() - 8); }},
        {"empty", [](std::string& b) { b.clear(); }},
    };
    for (const Spoil& spoil : spoils) {
        SCOPED_TRACE(spoil.what);
        ASSERT_NO_FATAL_FAILURE(keep());
        const fs::path file = cache.folder() / "notes";
        std::string bytes = readCacheFile(file);
        spoil.spoil(bytes);
        writeCacheFile(file, bytes);
        IndexCache::Indexes made = cache.open(vault.path());
        EXPECT_FALSE(made.fromCache);
        EXPECT_EQ(made.notesRead, made.vault->notes().size());
        EXPECT_EQ(keptAnswers(made), fresh);
    }
}

// The changes since the file of notes was written are kept beside it only while it is this
// database's; anything else at its name (here a pipe, which no read may wait on) leaves them to a
// whole save, and the end that asked for them does not wait.
TEST_F(IndexCacheFile, ChangesAreKeptOnlyBesideTheirOwnFileOfNotesAndNeverWaitOnAPipe) {
    IndexCache::Indexes made = cache.open(vault.path());
    ASSERT_TRUE(cache.save(*made.vault, made.links, made.tags, *made.search, made.stamps));
    const fs::path notes = folder.path() / "cache" / "notes";
    const fs::path changes = folder.path() / "cache" / "notes-changes";
    EXPECT_TRUE(cache.saveChanges(*made.search, {"Lion.md"}));
    EXPECT_TRUE(fs::is_regular_file(changes));

    fs::remove(changes);
    fs::remove(notes);
    ASSERT_EQ(::mkfifo(notes.c_str(), 0600), 0);
    auto kept = std::async(std::launch::async, [&] { return cache.saveChanges(*made.search, {"Lion.md"}); });
    if (kept.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the changes waited on the pipe at the file of notes' name";
        // A writer at the other end lets the read go.
        const int writer = ::open(notes.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
    }
    EXPECT_FALSE(kept.get());
    EXPECT_FALSE(fs::exists(changes));
}

}  // namespace
}  // namespace welmora
