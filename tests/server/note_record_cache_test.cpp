// The per-note cache of the parts of a note's record that depend on its file alone: what it
// keeps, and that a read after any change to the file sees the change.
#include "kit/markdown/block_stream.hpp"
#include "kit/markdown/link_extraction.hpp"
#include "kit/vault/file_stamp.hpp"
#include "server/note_record_cache.hpp"
#include "server/vault_service.hpp"
#include "support/fine_clock.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

namespace fs = std::filesystem;
using welmora::testing::TempDir;

namespace welmora {
namespace {

// Sets the modification time of `url` to `secondsAgo` before now, and lets the clock tick past
// the change time this gives it.
void setModified(const fs::path& url, long secondsAgo) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const timespec times[2] = {now, {now.tv_sec - secondsAgo, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, url.c_str(), times, 0), 0);
    testing::letTheClockTick();
}

struct stat factsOf(const fs::path& url) {
    struct stat facts{};
    ::stat(url.c_str(), &facts);
    return facts;
}

}  // namespace

TEST(NoteRecordCache, KeepsOnlySettledFilesThatDidNotChangeWhileRead) {
    TempDir dir;
    const fs::path url = dir / "a.md";
    dir.write("a.md", "text");
    auto parts = std::make_shared<const NoteFileParts>(NoteFileParts::of("---\ntitle: T\ntags: [x]\n---\n[[b]]", true));
    EXPECT_EQ(parts->title, "T");
    ASSERT_TRUE(parts->links);
    EXPECT_EQ(parts->links->size(), 1u);

    NoteRecordCache cache;
    // Just written: a second change within the same time step could leave the key as it is.
    struct stat fresh = factsOf(url);
    cache.keep("a.md", fresh, fresh, parts, FileStamp::clock());
    EXPECT_EQ(cache.find("a.md", NoteFileKey::of(fresh)), nullptr);

    // Its modification time put back, its change time still recent: the same.
    setModified(url, 60);
    const struct stat settled = factsOf(url);
    cache.keep("a.md", settled, settled, parts, FileStamp::clock());
    EXPECT_EQ(cache.find("a.md", NoteFileKey::of(settled)), nullptr);

    // Looked at once every file system's clock has moved on.
    const std::int64_t later = FileStamp::clock() + FileStamp::settleNanoseconds + 1'000'000;
    // Changed while it was read: nothing is kept.
    struct stat changed = settled;
    changed.st_size += 1;
    cache.keep("a.md", settled, changed, parts, later);
    EXPECT_EQ(cache.find("a.md", NoteFileKey::of(settled)), nullptr);

    cache.keep("a.md", settled, settled, parts, later);
    EXPECT_EQ(cache.find("a.md", NoteFileKey::of(settled)), parts);
    EXPECT_EQ(cache.find("b.md", NoteFileKey::of(settled)), nullptr);
    // Any other size, time, inode or device is another file.
    for (auto change : {+[](struct stat& s) { s.st_size += 1; }, +[](struct stat& s) { s.st_mtim.tv_nsec += 1; },
                        +[](struct stat& s) { s.st_ctim.tv_nsec += 1; }, +[](struct stat& s) { s.st_ino += 1; },
                        +[](struct stat& s) { s.st_dev += 1; }}) {
        struct stat other = settled;
        change(other);
        EXPECT_EQ(cache.find("a.md", NoteFileKey::of(other)), nullptr);
    }
}

TEST(NoteRecordCache, ANoteReadAgainShowsEveryChangeToItsFile) {
    const testing::FineClock fine;
    TempDir dir;
    const fs::path vault = dir / "vault";
    fs::create_directories(vault);
    dir.write("vault/b.md", "b");
    dir.write("vault/a.md", "---\ntitle: One\ntags: [x]\n---\n[[b]]\n");
    setModified(vault / "a.md", 60);
    VaultService service(vault);

    NoteDTO first = service.readNote("a.md");
    EXPECT_EQ(first.title, "One");
    ASSERT_EQ(first.outgoingLinks.size(), 1u);
    EXPECT_EQ(first.outgoingLinks[0].resolvedPath, "b.md");
    // Read again unchanged (now from the cache): the same record.
    NoteDTO again = service.readNote("a.md");
    EXPECT_EQ(again.title, first.title);
    EXPECT_EQ(again.tags, first.tags);
    EXPECT_EQ(again.frontmatter.has_value(), first.frontmatter.has_value());
    EXPECT_EQ(again.outgoingLinks.size(), 1u);
    // A list of notes uses the same parts.
    EXPECT_EQ(service.listNotes(std::nullopt, true, 0, 0).items.at(0).title, "One");

    // The same size, written in place, with an older time than before.
    dir.write("vault/a.md", "---\ntitle: Two\ntags: [y]\n---\n[[c]]\n");
    setModified(vault / "a.md", 120);
    NoteDTO changed = service.readNote("a.md");
    EXPECT_EQ(changed.title, "Two");
    EXPECT_EQ(changed.tags, std::vector<std::string>{"y"});
    ASSERT_EQ(changed.outgoingLinks.size(), 1u);
    EXPECT_EQ(changed.outgoingLinks[0].target, "c");
    EXPECT_EQ(service.listNotes(std::nullopt, true, 0, 0).items.at(0).title, "Two");

    // Another file of the same size and time put in its place.
    const struct stat before = factsOf(vault / "a.md");
    dir.write("vault/new.tmp", "---\ntitle: Six\ntags: [z]\n---\n[[d]]\n");
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (vault / "new.tmp").c_str(), times, 0), 0);
    ASSERT_EQ(std::rename((vault / "new.tmp").c_str(), (vault / "a.md").c_str()), 0);
    EXPECT_EQ(service.readNote("a.md").title, "Six");
    EXPECT_EQ(service.listNotes(std::nullopt, true, 0, 0).items.at(0).title, "Six");

    // A link's resolution follows the other notes, not the cache.
    dir.write("vault/d.md", "d");
    setModified(vault / "a.md", 300);
    service.readNote("a.md");
    service.reindex();
    EXPECT_EQ(service.readNote("a.md").outgoingLinks.at(0).resolvedPath, "d.md");
}

namespace {

// A link as the API gives it, compared field by field.
std::string describe(const LinkDTO& link) {
    return link.target + " | " + link.displayText + " | " + link.kind + " | " + link.heading.value_or("(no heading)") + " | " +
           link.resolvedPath.value_or("(unresolved)");
}

std::vector<std::string> describe(const std::vector<LinkDTO>& links) {
    std::vector<std::string> out;
    for (const LinkDTO& link : links) out.push_back(describe(link));
    return out;
}

}  // namespace

TEST(NoteRecordCache, ARecordGivesEveryLinkAsTheLinksOfTheNoteDo) {
    const testing::FineClock fine;
    TempDir dir;
    const fs::path vault = dir / "vault";
    fs::create_directories(vault);
    dir.write("vault/b.md", "# B\n");
    dir.write("vault/sub/c.md", "c");
    // Every form a link's parts take: alias, heading, block, embed, empty parts, repeats, a
    // heading alone (its text shown), text outside links that looks like one, and Unicode.
    const std::string links =
        "[[b]] [[b|Shown]] [[b#Part]] [[b#Part|Alias]] [[b#^block]] [[#Local]] [[#^only]] ![[b]] ![[pic.png|300]] "
        "[[sub/c]] [[c]] [[missing]] [[b|]] [[b#]] [[ünï cødé#Hé|日本]] [[b]] `[[code]]` [[a\\|b]]\n";
    dir.write("vault/a.md", "---\ntitle: A\n---\n" + links);
    // A note past the size parsed a piece at a time, its links in every piece.
    std::string big = "# Big\n\n";
    for (int section = 0; big.size() < 3 * MarkdownParser::kPartSize; ++section) {
        big += "## Section " + std::to_string(section) + "\n\n" + links + "\n" + std::string(2000, 'w') + "\n\n";
    }
    dir.write("vault/big.md", big);
    setModified(vault / "a.md", 60);
    setModified(vault / "big.md", 60);
    VaultService service(vault);

    for (const char* path : {"a.md", "big.md"}) {
        SCOPED_TRACE(path);
        const std::vector<std::string> expected = describe(service.outgoingLinks(path).items);
        ASSERT_GE(expected.size(), 17u);
        // Parsed on the first read, kept for the second.
        EXPECT_EQ(describe(service.readNote(path).outgoingLinks), expected);
        EXPECT_EQ(describe(service.readNote(path).outgoingLinks), expected);
    }
    const std::vector<LinkDTO> first = service.readNote("a.md").outgoingLinks;
    EXPECT_EQ(describe(first.at(1)), "b | Shown | wikilink | (no heading) | b.md");
    EXPECT_EQ(describe(first.at(3)), "b | Alias | wikilink | Part | b.md");
    EXPECT_EQ(describe(first.at(5)), " | Local | wikilink | Local | (unresolved)");
}

}  // namespace welmora
