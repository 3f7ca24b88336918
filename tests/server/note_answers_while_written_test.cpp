// Readers of a note while agents write it, over a real vault: they share the answers being made
// (NoteAnswerFlights), and none is ever answered with a text older than the last write that ended
// before it asked, nor with an answer that mixes two texts. These tests also run under
// ThreadSanitizer (`make test` runs their program in its build of its own).
#include "kit/support/file_descriptor.hpp"
#include "server/vault_service.hpp"
#include "support/coarse_clock.hpp"
#include "support/fine_clock.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using welmora::testing::TempDir;

namespace welmora {
namespace {

// The note as its `version`th write leaves it: every version the same size, its number in the
// frontmatter, at the start and at the end, and links enough that an answer takes a while to make.
std::string noteText(int version) {
    char number[16];
    std::snprintf(number, sizeof number, "%06d", version);
    std::string text = std::string("---\ntitle: v") + number + "\n---\n# Version " + number + "\n\n";
    for (int i = 0; i < 300; ++i) text += "- [[a]] and [[a#Part|its part]], line " + std::to_string(1000 + i) + "\n";
    return text + "Last line of version " + number + "\n";
}

// The number in the head of an answer's note ("# Version N"), or -1 when there is none.
int headVersionOf(const std::string& answer) {
    const nlohmann::json record = nlohmann::json::parse(answer, nullptr, false);
    if (!record.is_object() || !record["content"].is_string()) return -1;
    const std::string content = record["content"];
    const std::size_t at = content.find("# Version ");
    if (at == std::string::npos || content.size() < at + 16) return -1;
    const std::string number = content.substr(at + 10, 6);
    return number.find_first_not_of("0123456789") == std::string::npos ? std::stoi(number) : -1;
}

// The version an answer's note holds, when its content is exactly one version's text; -1 when
// it is not (two texts mixed, or cut).
int versionOf(const std::string& answer) {
    const int version = headVersionOf(answer);
    if (version < 0) return -1;
    const nlohmann::json record = nlohmann::json::parse(answer);
    char number[16];
    std::snprintf(number, sizeof number, "%06d", version);
    if (record["content"] != noteText(version) || record["title"] != std::string("v") + number) return -1;
    return version;
}

// The note's record as a reader reads it: every third `turn` through its quoted form, as an MCP
// tool answers, decoded.
std::string readRecordOrQuoted(const VaultService& service, int turn) {
    if (turn % 3 == 2) return nlohmann::json::parse(*service.readNoteAnswerQuoted("n.md")).get<std::string>();
    return service.readNoteAnswerText("n.md");
}

// Reads the note on `readers` threads from when `start` lets them go until `writing` ends, and
// four times more each, handing `check` each answer and how many writes had ended as it asked.
void readWhileWritten(const VaultService& service, int readers, std::latch& start, const std::atomic<bool>& writing,
                      const std::atomic<int>& written, const std::function<void(const std::string& answer, int asked)>& check) {
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; ++r) {
        threads.emplace_back([&, r] {
            start.arrive_and_wait();
            for (int i = 0; writing || i < 4; ++i) {
                const int asked = written.load();
                check(readRecordOrQuoted(service, r + i), asked);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
}

// An agent writes one note again and again while others read it (the record, and its quoted form
// as an MCP tool answers), the writes paced unevenly so that readers find the file both just
// written and settled. Every reader has one whole version of the note, never an older one than
// the last write that had ended when it asked.
TEST(NoteAnswersWhileWritten, ALaterWriteIsNeverAnsweredWithAnEarlierText) {
    const testing::FineClock fine;
    TempDir dir;
    const fs::path vault = dir / "vault";
    dir.write("vault/a.md", "# Part\n");
    dir.write("vault/n.md", noteText(0));
    VaultService service(vault);
    constexpr int writes = 12;
    constexpr int readers = 6;
    std::atomic<int> written = 0;
    std::atomic<bool> writing = true;
    std::atomic<int> reads = 0;
    std::atomic<int> older = 0;
    std::atomic<int> mixed = 0;
    std::latch start(readers + 1);
    std::thread writer([&] {
        std::minstd_rand random(7);
        start.arrive_and_wait();
        // Until the readers have read a while as well, however slow they are.
        for (int version = 1; version <= writes || reads < readers * 6; ++version) {
            service.writeNote("n.md", noteText(version), WriteMode::overwrite);
            written = version;
            // Now and then long enough for the file to settle (FineClock: 10 ms).
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 4 == 0 ? 15 : random() % 3));
        }
        writing = false;
    });
    readWhileWritten(service, readers, start, writing, written, [&](const std::string& answer, int asked) {
        const int version = versionOf(answer);
        ++reads;
        if (version < 0) ++mixed;
        if (version >= 0 && version < asked) ++older;
    });
    writer.join();
    EXPECT_GT(reads, readers * 4);
    EXPECT_EQ(mixed, 0);
    EXPECT_EQ(older, 0);
    EXPECT_EQ(service.readersWaitingForAnswers(), 0u);
    EXPECT_EQ(versionOf(*service.readNoteAnswer("n.md")), written.load());
}

// Another program writes the note again and again in place, keeping its size, on a file system
// whose clock is too coarse to show it (the file's times are kept as first seen here, and nothing
// settles), while readers read it: every write leaves the file's key as it was, so only the text
// tells the versions apart. No reader is given a version older than the last write that had
// ended when it asked. (A read during another program's write in place may find part of each
// text, as any reader of that file would: only the head is looked at here.)
TEST(NoteAnswersWhileWritten, AWriteInPlaceThatKeepsTheFileFactsIsNeverAnsweredWithAnEarlierText) {
    testing::CoarseClock coarse;
    TempDir dir;
    const fs::path vault = dir / "vault";
    dir.write("vault/a.md", "# Part\n");
    dir.write("vault/n.md", noteText(0));
    VaultService service(vault);
    service.noteFactsForTests = [&](struct statx& facts) { coarse.keepTimes(facts); };
    constexpr int writes = 60;
    constexpr int readers = 6;
    std::atomic<int> written = 0;
    std::atomic<bool> writing = true;
    std::atomic<int> reads = 0;
    std::atomic<int> older = 0;
    std::latch start(readers + 1);
    std::thread writer([&] {
        std::minstd_rand random(11);
        const FileDescriptor file(::open((vault / "n.md").c_str(), O_WRONLY | O_CLOEXEC));
        EXPECT_TRUE(file);
        start.arrive_and_wait();
        // Until the readers have read a while, however slow they are.
        for (int version = 1; file && (version <= writes || reads < readers * 8); ++version) {
            const std::string text = noteText(version);
            if (::pwrite(file.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
                ADD_FAILURE() << "cannot write the note in place";
                break;
            }
            written = version;
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        }
        writing = false;
    });
    readWhileWritten(service, readers, start, writing, written, [&](const std::string& answer, int asked) {
        ++reads;
        if (headVersionOf(answer) < asked) ++older;
    });
    writer.join();
    EXPECT_GE(reads, readers * 8);
    EXPECT_EQ(older, 0);
    EXPECT_EQ(service.readersWaitingForAnswers(), 0u);
    EXPECT_EQ(headVersionOf(*service.readNoteAnswer("n.md")), written.load());
}

}  // namespace
}  // namespace welmora
