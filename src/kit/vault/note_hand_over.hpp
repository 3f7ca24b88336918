#pragma once
// The hand-over of each note of a vault's reading from the readers, which read and parse the
// notes in parallel, to the full-text insert, which takes them one by one in vault order. A
// note's text is held for both and let go of once both are done with it; the reading runs ahead
// of the insert only as far as the reading budget allows.
#include "kit/vault/reading_budget.hpp"
#include "kit/vault/vault_snapshot.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace welmora {

class NoteHandOver {
public:
    // The notes of `snapshot` (as listed, nothing read yet), read within `budget`. Both outlive
    // the hand-over.
    NoteHandOver(VaultSnapshot& snapshot, ReadingBudget& budget);

    // The reading side, from any thread, once for each note.
    //
    // Reads note `i` once the budget admits it. The note is ready for the insert when this
    // returns, and also when the reading throws: it is then left without text and skipped.
    void read(std::size_t i);
    // The reader is done with note `i` (its parse has ended, or failed).
    void readerDone(std::size_t i);
    // The reading ended before reaching every note (no thread could be started): the notes it
    // did not reach are ready without text, so that the insert never waits for ever.
    void readingStopped();

    // The insert side, from one thread.
    //
    // Returns once note `i` is ready. The insert asks for the notes in order, and is done with
    // every note before `i` when it asks for `i`. Should it start over (its database failed part
    // way and it begins again in memory), it asks again for notes it was done with: each is held
    // for it once more, or read again when its text is let go of already, one at a time, keeping
    // the stamp of its first reading (which its links and tags were made from). True when `i` is
    // asked for the first time.
    bool take(std::size_t i);
    // The insert has ended, or failed: it is done with every note, and the reading waits for it
    // no longer.
    void insertEnded();

private:
    void markReady(std::size_t i);
    void admitAndRead(std::size_t i);
    // One of the two (the reader and the insert) is done with note `i`; the second lets its text go.
    void doneWith(std::size_t i);
    void takeAgain(std::size_t i);
    void letGoAgain();

    VaultSnapshot& snapshot_;
    ReadingBudget& budget_;
    // Whether each note has been read (or will never be).
    std::unique_ptr<std::atomic<bool>[]> ready_;
    // How many of the two still need each note's text, and the bytes it was admitted with.
    std::unique_ptr<std::atomic<int>[]> users_;
    std::vector<std::size_t> admitted_;
    // Whether each note had a text when it was read (set before it is let go of).
    std::vector<char> readable_;
    // The insert's side: the notes it is done with (all before `taken_`), and the one it asked
    // for again.
    std::size_t taken_ = 0;
    std::optional<std::size_t> again_;
};

}  // namespace welmora
