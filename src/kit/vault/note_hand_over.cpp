/*
 * Each note's text has two users, the reader and the insert, counted per note from two; whichever
 * finishes last clears the text and gives its bytes back to the budget. `read` sets a ready flag,
 * even when reading throws, and `take` waits on that flag. `take` lets go of every earlier note in
 * order. A note asked for again gets its count raised, or is read again if its text is already
 * gone.
 */
#include "kit/vault/note_hand_over.hpp"

namespace welmora {

NoteHandOver::NoteHandOver(VaultSnapshot& snapshot, ReadingBudget& budget)
    : snapshot_(snapshot),
      budget_(budget),
      ready_(new std::atomic<bool>[snapshot.notes.size()]()),
      users_(new std::atomic<int>[snapshot.notes.size()]),
      admitted_(snapshot.notes.size(), 0),
      readable_(snapshot.notes.size(), 0) {
    // Two users per note: the reader and the insert.
    for (std::size_t i = 0; i < snapshot.notes.size(); ++i) users_[i].store(2, std::memory_order_relaxed);
}

void NoteHandOver::admitAndRead(std::size_t i) {
    snapshot_.notes[i].read([&](const FileStamp& stamp) {
        admitted_[i] = static_cast<std::size_t>(stamp.size);
        budget_.admit(i, admitted_[i]);
    });
}

void NoteHandOver::markReady(std::size_t i) {
    ready_[i].store(true, std::memory_order_release);
    ready_[i].notify_one();
}

void NoteHandOver::read(std::size_t i) {
    try {
        admitAndRead(i);
    } catch (...) {
        markReady(i);
        throw;
    }
    readable_[i] = snapshot_.notes[i].content.has_value();
    markReady(i);
}

void NoteHandOver::readerDone(std::size_t i) { doneWith(i); }

void NoteHandOver::readingStopped() {
    for (std::size_t i = 0; i < snapshot_.notes.size(); ++i) markReady(i);
}

void NoteHandOver::doneWith(std::size_t i) {
    // Only the call that takes the count from 1 to 0 frees the text. Example: the reader's call
    // takes 2 to 1 and returns early; the insert's takes 1 to 0 and frees it.
    if (users_[i].fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    snapshot_.notes[i].content.reset();
    budget_.release(i, admitted_[i]);
}

bool NoteHandOver::take(std::size_t i) {
    letGoAgain();
    if (i < taken_) {
        takeAgain(i);
        return false;
    }
    for (; taken_ < i; ++taken_) doneWith(taken_);
    ready_[i].wait(false, std::memory_order_acquire);
    return true;
}

void NoteHandOver::takeAgain(std::size_t i) {
    int holding = users_[i].load(std::memory_order_acquire);
    // The count is raised only while positive; at zero the text is gone and `holding` stays 0.
    while (holding > 0 && !users_[i].compare_exchange_weak(holding, holding + 1, std::memory_order_acq_rel)) {
    }
    if (holding == 0 && readable_[i]) {
        NoteText& entry = snapshot_.notes[i];
        const FileStamp first = entry.stamp;
        admitAndRead(i);
        // The note's links and tags were made from the first reading, so its stamp is kept.
        entry.stamp = first;
    }
    // A text read again is held by the insert alone.
    if (holding == 0) users_[i].store(1, std::memory_order_release);
    again_ = i;
}

void NoteHandOver::letGoAgain() {
    if (again_) doneWith(*again_);
    again_.reset();
}

void NoteHandOver::insertEnded() {
    letGoAgain();
    // Opening first lets readers blocked in `admit` go on while the remaining notes are let go of.
    budget_.open();
    for (; taken_ < snapshot_.notes.size(); ++taken_) doneWith(taken_);
}

}  // namespace welmora
