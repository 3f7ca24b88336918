#include "kit/vault/note_hand_over.hpp"
#include "kit/vault/vault.hpp"
#include "kit/vault/vault_snapshot.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <thread>

namespace {

using namespace welmora;
using welmora::testing::TempDir;

std::string bodyOf(std::size_t i) { return "note " + std::to_string(i) + " " + std::string(100 * (i + 1), 'x') + "\n"; }

// A vault of `count` notes N0.md ... whose bodies are bodyOf(i), listed in that order.
struct Notes {
    explicit Notes(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) dir.write("vault/N" + std::to_string(i) + ".md", bodyOf(i));
        vault.emplace(dir / "vault");
        snapshot = VaultSnapshot::listing(*vault);
        for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(snapshot.notes[i].note.relativePath, "N" + std::to_string(i) + ".md");
    }
    bool holds(std::size_t i) const { return snapshot.notes[i].content.has_value(); }
    TempDir dir;
    std::optional<Vault> vault;
    VaultSnapshot snapshot;
};

// The readers read in any order on their own thread; the insert takes each note in order and
// finds its text there, and each text goes once both are done with it.
TEST(NoteHandOver, HandsEachNoteOverInOrderAndLetsItGoOnceBothAreDone) {
    constexpr std::size_t kNotes = 12;
    Notes notes(kNotes);
    ReadingBudget budget;
    {
        NoteHandOver handOver(notes.snapshot, budget);
        std::jthread reader([&] {
            for (std::size_t i = kNotes; i-- > 0;) {
                handOver.read(i);
                handOver.readerDone(i);
            }
        });
        for (std::size_t i = 0; i < kNotes; ++i) {
            EXPECT_TRUE(handOver.take(i)) << i;
            ASSERT_TRUE(notes.holds(i)) << "the insert finds note " << i << " read";
            EXPECT_EQ(notes.snapshot.notes[i].content->body, bodyOf(i));
        }
        reader.join();
        // The reader is done with every note, the insert with all before the last.
        for (std::size_t i = 0; i + 1 < kNotes; ++i) EXPECT_FALSE(notes.holds(i)) << i;
        EXPECT_TRUE(notes.holds(kNotes - 1));
        handOver.insertEnded();
        EXPECT_FALSE(notes.holds(kNotes - 1));
    }
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_GT(budget.mostHeld(), 0u);
}

// A note that cannot be read is handed over without text, and stays without text when the insert
// starts over, even if its file has become readable since: its links and tags were made from the
// first reading, which found nothing.
TEST(NoteHandOver, ANoteReadAsNothingIsHandedOverAsNothingEveryTime) {
    Notes notes(3);
    notes.dir.write("vault/N1.md", std::string("not text \xff\xfe"));
    ReadingBudget budget;
    NoteHandOver handOver(notes.snapshot, budget);
    for (std::size_t i = 0; i < 3; ++i) {
        handOver.read(i);
        handOver.readerDone(i);
    }
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(handOver.take(i));
    EXPECT_TRUE(notes.holds(0) == false && notes.holds(1) == false && notes.holds(2));

    notes.dir.write("vault/N1.md", "readable now\n");
    EXPECT_FALSE(handOver.take(0));
    EXPECT_TRUE(notes.holds(0)) << "a note let go of is read again for an insert that starts over";
    EXPECT_FALSE(handOver.take(1));
    EXPECT_FALSE(notes.holds(0)) << "the note taken again goes when the next is asked for";
    EXPECT_FALSE(notes.holds(1)) << "a note first read as nothing is not read again";
    handOver.insertEnded();
    EXPECT_EQ(budget.held(), 0u);
}

// An insert that starts over gets each note it was done with again, read anew once its text was
// let go of, with the stamp of the first reading; one still held is held once more, not re-read.
TEST(NoteHandOver, AnInsertThatStartsOverGetsEachNoteWithItsFirstStamp) {
    Notes notes(3);
    ReadingBudget budget;
    NoteHandOver handOver(notes.snapshot, budget);
    for (std::size_t i = 0; i < 3; ++i) handOver.read(i);
    handOver.readerDone(0);
    // The reader is still on note 1 (its parse is not done).
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(handOver.take(i));
    ASSERT_FALSE(notes.holds(0));
    ASSERT_TRUE(notes.holds(1));
    const FileStamp first = notes.snapshot.notes[0].stamp;

    notes.dir.write("vault/N0.md", "changed since, and longer than before\n");
    EXPECT_FALSE(handOver.take(0));
    ASSERT_TRUE(notes.holds(0));
    EXPECT_EQ(notes.snapshot.notes[0].content->body, "changed since, and longer than before\n");
    EXPECT_EQ(notes.snapshot.notes[0].stamp, first);

    EXPECT_FALSE(handOver.take(1));
    EXPECT_FALSE(notes.holds(0));
    EXPECT_EQ(notes.snapshot.notes[1].content->body, bodyOf(1)) << "a note still held is not read again";
    handOver.readerDone(1);
    EXPECT_TRUE(notes.holds(1)) << "the insert holds note 1 again";
    handOver.readerDone(2);
    handOver.insertEnded();
    for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(notes.holds(i)) << i;
    EXPECT_EQ(budget.held(), 0u);
}

// Either side may stop part way. A reading that stops leaves the notes it did not reach to the
// insert as notes without text (the insert does not wait for them); an insert that stops lets
// the reading run on past the budget, and lets go of every note once the reader is done with it.
TEST(NoteHandOver, EitherSideMayStopPartWay) {
    constexpr std::size_t kNotes = 6;
    {
        SCOPED_TRACE("the reading stops");
        Notes notes(kNotes);
        ReadingBudget budget;
        NoteHandOver handOver(notes.snapshot, budget);
        for (std::size_t i = 0; i < 2; ++i) {
            handOver.read(i);
            handOver.readerDone(i);
        }
        handOver.readingStopped();
        for (std::size_t i = 0; i < kNotes; ++i) {
            EXPECT_TRUE(handOver.take(i));
            EXPECT_EQ(notes.holds(i), i < 2) << i;
        }
        handOver.insertEnded();
        EXPECT_EQ(budget.held(), 0u);
    }
    {
        SCOPED_TRACE("the insert stops");
        Notes notes(kNotes);
        // Room for no note beyond the first two: the reader waits at the third until the insert
        // lets the first go, which it never does, as it stops at the first.
        ReadingBudget budget(1);
        NoteHandOver handOver(notes.snapshot, budget);
        std::jthread reader([&] {
            for (std::size_t i = 0; i < kNotes; ++i) {
                handOver.read(i);
                handOver.readerDone(i);
            }
        });
        EXPECT_TRUE(handOver.take(0));
        handOver.insertEnded();
        reader.join();
        for (std::size_t i = 0; i < kNotes; ++i) EXPECT_FALSE(notes.holds(i)) << i;
        EXPECT_EQ(budget.held(), 0u);
    }
}

}  // namespace
