// A write parses the note once: the index update's parse gives the answer its parts and keeps
// them for the next read, which parses nothing. Every answer stays byte for byte what a read of
// the file by a fresh service gives, for every shape of note.
#include "kit/markdown/block_stream.hpp"
#include "kit/markdown/body_parsing.hpp"
#include "kit/markdown/frontmatter.hpp"
#include "kit/vault/file_stamp.hpp"
#include "server/note_record_cache.hpp"
#include "server/vault_service.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using welmora::testing::TempDir;

namespace welmora {
namespace {

// The Markdown bodies and frontmatter blocks parsed while it lives.
struct Parses {
    std::uint64_t bodies = BodyParsing::bodiesParsed();
    std::uint64_t blocks = Frontmatter::blocksDecoded();
    std::uint64_t bodiesSince() const { return BodyParsing::bodiesParsed() - bodies; }
    std::uint64_t blocksSince() const { return Frontmatter::blocksDecoded() - blocks; }
};

struct Shape {
    std::string name;
    std::string text;
};

std::vector<Shape> shapes() {
    const std::string links =
        "[[b]] [[b|Shown]] [[b#Part]] [[b#Part|Alias]] [[b#^block]] [[#Local]] ![[b]] [[sub/c]] [[c]] [[missing]] "
        "[[ünï cødé#Hé|日本]] `[[code]]` [md](b.md) #topic #nested/tag\n";
    std::string big = "---\ntitle: Big\ntags: [large]\n---\n# Big\n\n";
    for (int section = 0; big.size() < 2 * MarkdownParser::kPartSize; ++section) {
        big += "## Section " + std::to_string(section) + "\n\n" + links + "\n```\n[[not a link]]\n```\n\n" + std::string(1500, 'w') + "\n\n";
    }
    std::string dense;
    for (int i = 0; i < 2000; ++i) dense += "[[n" + std::to_string(i % 50) + "|x" + std::to_string(i) + "]] ";
    return {
        {"prose", "# A title\n\nPlain prose with **bold**, _emphasis_ and a [[b]] link.\n\nA second paragraph.\n"},
        {"link-dense", links + dense + "\n"},
        {"frontmatter", "---\ntitle: With keys\ntags: [x, y]\naliases:\n  - other\nnumber: 3\nnested:\n  a: [1, two]\n---\n" + links},
        {"crlf", "---\r\ntitle: Windows\r\ntags: [crlf]\r\n---\r\n# Head\r\n\r\nline [[b]]\r\nmore [[c|C]]\r\n"},
        {"crlf without frontmatter", "# Head\r\n\r\nline [[b]]\r\n"},
        {"byte order mark", "\xEF\xBB\xBF---\ntitle: Marked\n---\ntext [[b]]\n"},
        {"footnotes and chips", "Text #chip[^1] and [[b]].\n\n[^1]: A note #inside with [[c]].\n"},
        {"frontmatter that is no map", "---\n- a\n- b\n---\n[[b]]\n"},
        {"big", big},
    };
}

class WriteParse : public ::testing::Test {
protected:
    TempDir dir;
    fs::path vault = dir / "vault";

    void SetUp() override {
        fs::create_directories(vault / "sub");
        dir.write("vault/b.md", "# B\n\n## Part\n");
        dir.write("vault/sub/c.md", "c");
        dir.write("vault/n1.md", "n1");
    }
    // What a service made afresh over the vault answers for the note.
    std::string freshAnswer(const std::string& path) {
        VaultService fresh(vault);
        return fresh.readNoteAnswerText(path);
    }
};

TEST_F(WriteParse, AWriteParsesOnceAndItsAnswerIsTheReadsAnswer) {
    VaultService service(vault);
    service.readNoteAnswerText("b.md");  // the indexes read
    std::vector<std::pair<std::string, std::string>> answers;  // each note's last answer

    for (const Shape& shape : shapes()) {
        SCOPED_TRACE(shape.name);
        const bool hasBlock = shape.text.find("---") != std::string::npos;
        // Each a write of the whole text: a note created, and one written over.
        const std::string created = "w/" + shape.name + ".md";
        const std::string overwritten = "w/" + shape.name + " overwritten.md";
        service.writeNote(overwritten, "old [[b]]\n", WriteMode::create);
        for (const auto& [path, mode] : {std::pair{created, WriteMode::create}, std::pair{overwritten, WriteMode::overwrite}}) {
            SCOPED_TRACE(path);
            const Parses write;
            const std::string answer = service.writeNoteAnswer(path, shape.text, mode);
            EXPECT_EQ(write.bodiesSince(), 1u);
            EXPECT_EQ(write.blocksSince(), hasBlock ? 1u : 0u);

            const Parses read;
            EXPECT_EQ(service.readNoteAnswerText(path), answer);
            EXPECT_EQ(read.bodiesSince(), 0u);
            EXPECT_EQ(read.blocksSince(), 0u);
            answers.emplace_back(path, answer);
        }

        // Appended to: the record is the whole note's.
        const std::string appendedTo = "w/" + shape.name + " appended.md";
        service.writeNote(appendedTo, shape.text, WriteMode::create);
        const Parses append;
        const std::string appended = service.writeNoteAnswer(appendedTo, "\nmore [[b]] #late\n", WriteMode::append);
        EXPECT_EQ(append.bodiesSince(), 1u);
        const Parses read;
        EXPECT_EQ(service.readNoteAnswerText(appendedTo), appended);
        EXPECT_EQ(read.bodiesSince(), 0u);
        answers.emplace_back(appendedTo, appended);

        // The record form gives what a read's record gives.
        const std::string recorded = "w/" + shape.name + " record.md";
        const NoteDTO record = service.writeNote(recorded, shape.text, WriteMode::create);
        EXPECT_EQ(nlohmann::json(record).dump(), nlohmann::json(service.readNote(recorded)).dump());
    }
    // A service made afresh reads every note from its file: the same bytes.
    VaultService fresh(vault);
    for (const auto& [path, answer] : answers) {
        const std::string read = fresh.readNoteAnswerText(path);
        if (read == answer) continue;
        std::size_t at = 0;
        while (at < read.size() && at < answer.size() && read[at] == answer[at]) ++at;
        ADD_FAILURE() << path << " differs at " << at << ": fresh " << read.substr(at > 100 ? at - 100 : 0, 300) << "\nwritten "
                      << answer.substr(at > 100 ? at - 100 : 0, 300);
    }
}

TEST_F(WriteParse, APatchParsesTheNoteOnceForItsIndexesAndAnswer) {
    dir.write("vault/p.md", "---\ntitle: P\ntags: [a]\n---\n# One\n\ntext [[b]]\n\n# Two\n\nmore ^blk\n");
    VaultService service(vault);
    service.readNoteAnswerText("b.md");
    struct Case {
        const char* type;
        const char* target;
        const char* op;
        const char* content;
    };
    for (const Case& patch : {Case{"heading", "One", "append", "added [[c]]\n"}, Case{"block", "blk", "append", "after the block"},
                              Case{"frontmatter", "title", "replace", "Patched"}}) {
        SCOPED_TRACE(patch.type);
        // A heading or block is found by a parse of its own: the note itself is parsed once.
        const std::uint64_t patching = std::string_view(patch.type) == "frontmatter" ? 0 : 1;
        const Parses write;
        const std::string answer = service.patchSectionAnswer("p.md", patch.type, patch.target, patch.op, patch.content);
        EXPECT_LE(write.bodiesSince(), 1u + patching);
        const Parses read;
        EXPECT_EQ(service.readNoteAnswerText("p.md"), answer);
        EXPECT_EQ(read.bodiesSince(), 0u);
        EXPECT_EQ(read.blocksSince(), 0u);
        EXPECT_EQ(freshAnswer("p.md"), answer);
    }
}

TEST_F(WriteParse, AWrittenNotesLinksFollowTheNotesAsAReadsDo) {
    VaultService service(vault);
    const std::string answer = service.writeNoteAnswer("a.md", "[[b]] [[later]] [[a]]\n", WriteMode::create);
    EXPECT_EQ(freshAnswer("a.md"), answer);
    // A note that comes afterwards is where the kept parts' link now leads.
    service.writeNoteAnswer("later.md", "here", WriteMode::create);
    const Parses read;
    const std::string after = service.readNoteAnswerText("a.md");
    EXPECT_EQ(read.bodiesSince(), 0u);
    EXPECT_NE(after, answer);
    EXPECT_NE(after.find("\"later.md\""), std::string::npos) << after;
    EXPECT_EQ(freshAnswer("a.md"), after);
}

TEST_F(WriteParse, TheNextReadOfAFileChangedSinceTheWriteIsItsOwn) {
    VaultService service(vault);
    service.writeNoteAnswer("a.md", "---\ntitle: Mine\n---\n[[b]]\n", WriteMode::create);
    // Another program writes the note in place, the same size.
    dir.write("vault/a.md", "---\ntitle: Your\n---\n[[c]]\n");
    const std::string read = service.readNoteAnswerText("a.md");
    EXPECT_NE(read.find("\"Your\""), std::string::npos) << read;
    EXPECT_EQ(read.find("\"Mine\""), std::string::npos) << read;
    EXPECT_EQ(freshAnswer("a.md"), read);
}

// Readers asking for a note while a write of it is under way (its text renamed into place, its
// parse for the indexes not made yet) wait for that parse rather than parse the text again: the
// write and every reader parse it once together, and each has the text written. The build before
// had a reader coming then parse the text beside the write (and, before readers of a file just
// written shared their answers, each reader parse it alone).
TEST_F(WriteParse, ReadersDuringAWriteShareItsParse) {
    dir.write("vault/n.md", "old [[b]]\n");
    VaultService service(vault);
    const std::string text = shapes()[1].text;
    constexpr int readers = 8;
    std::vector<std::string> answers(readers);
    std::vector<std::thread> threads;
    std::atomic<int> made = 0;
    service.whileAnswerMadeForTests = [&] { ++made; };
    const Parses parses;
    service.afterWriteRenameForTests = [&] {
        for (int i = 0; i < readers; ++i) threads.emplace_back([&, i] { answers[i] = service.readNoteAnswerText("n.md"); });
        // The first reader is making its answer; the others wait for their turn.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while ((made == 0 || service.readersWaitingForAnswers() < readers - 1) && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    service.writeNote("n.md", text, WriteMode::overwrite);
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(parses.bodiesSince(), 1u);
    EXPECT_EQ(made, 2);
    const std::string fresh = freshAnswer("n.md");
    for (int i = 0; i < readers; ++i) EXPECT_EQ(answers[i], fresh) << "reader " << i;
}

}  // namespace

// While a write's text is being parsed, a read of that very text waits for its parts (and takes
// them, whatever key the file shows), a read of another text does not; a parse that ends without
// parts lets the readers go to parse for themselves.
TEST(NoteRecordCache, AReadOfATextBeingParsedWaitsForItsParts) {
    const std::string written = "---\ntitle: T\n---\n[[b]]";
    std::string other = written;
    other[other.size() - 3] = 'c';  // the same size
    auto parts = std::make_shared<const NoteFileParts>(NoteFileParts::of(written, true));
    struct stat facts{};
    facts.st_ino = 7;
    facts.st_dev = 3;
    facts.st_size = static_cast<off_t>(written.size());
    const NoteFileKey key = NoteFileKey::of(facts);
    NoteFileKey elsewhere = key;
    elsewhere.inode = 8;

    NoteRecordCache cache;
    for (const bool kept : {true, false}) {
        SCOPED_TRACE(kept ? "parts kept" : "parse ended without parts");
        std::optional<NoteRecordCache::WrittenParse> parsing(cache.expectWritten("a.md", written));
        EXPECT_EQ(cache.find("a.md", elsewhere, std::string_view(other), 0), nullptr) << "another text waits for nothing";
        EXPECT_EQ(cache.find("a.md", elsewhere), nullptr) << "a read without its content waits for nothing";
        std::atomic<bool> found = false;
        std::shared_ptr<const NoteFileParts> given;
        std::thread reader([&] {
            given = cache.find("a.md", elsewhere, std::string_view(written), 0);
            found = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(found) << "the read did not wait for the parse";
        if (kept) cache.keepWritten("a.md", key, parts, written);
        parsing.reset();
        reader.join();
        EXPECT_EQ(given, kept ? parts : nullptr);
    }
}

// Parts a write kept are given for the text it wrote, never for another text under the same key
// (written in place by another program within the same step of the file system's clock), and
// are kept as any read's once a read finds the settled file holding that text.
TEST(NoteRecordCache, PartsAWriteKeptAreGivenForItsTextAlone) {
    auto parts = std::make_shared<const NoteFileParts>(NoteFileParts::of("---\ntitle: T\n---\n[[b]]", true));
    const std::string written = "---\ntitle: T\n---\n[[b]]";
    std::string other = written;
    other[other.size() - 3] = 'c';  // the same size
    struct stat facts{};
    facts.st_ino = 7;
    facts.st_dev = 3;
    facts.st_size = static_cast<off_t>(written.size());
    const std::int64_t now = FileStamp::clock();
    facts.st_mtim = {now / 1'000'000'000, now % 1'000'000'000};
    facts.st_ctim = facts.st_mtim;
    const NoteFileKey key = NoteFileKey::of(facts);

    NoteRecordCache cache;
    cache.keepWritten("a.md", key, parts, written);
    EXPECT_EQ(cache.find("a.md", key), nullptr);
    EXPECT_EQ(cache.find("a.md", key, std::string_view(other), now), nullptr);
    EXPECT_EQ(cache.find("a.md", key, std::string_view(written.substr(1)), now), nullptr);
    EXPECT_EQ(cache.find("a.md", key, std::string_view(written), now), parts);
    // Not settled yet: still given only for the text.
    EXPECT_EQ(cache.find("a.md", key), nullptr);
    // Found holding the text once every file system's clock has moved on: kept as a read's.
    const std::int64_t later = now + FileStamp::settleNanoseconds + 1'000'000;
    EXPECT_EQ(cache.find("a.md", key, std::string_view(written), later), parts);
    EXPECT_EQ(cache.find("a.md", key), parts);

    // A key whose size is not the text's is no write of it.
    NoteRecordCache wrong;
    NoteFileKey shorter = key;
    shorter.size -= 1;
    wrong.keepWritten("a.md", shorter, parts, written);
    EXPECT_EQ(wrong.find("a.md", shorter, std::string_view(written), now), nullptr);
}

}  // namespace welmora
