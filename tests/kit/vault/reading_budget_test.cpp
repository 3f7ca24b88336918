#include "kit/vault/reading_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using welmora::ReadingBudget;

// Admits note `i` of `bytes` on a thread of its own; `admitted` turns true once it is.
struct Admission {
    std::atomic<bool> admitted{false};
    std::jthread thread;
    Admission(ReadingBudget& budget, std::size_t i, std::size_t bytes)
        : thread([&budget, i, bytes, this] {
              budget.admit(i, bytes);
              admitted = true;
          }) {}
    // Whether it is still held back a moment later (a note let through too early shows here).
    bool heldBack() {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return !admitted;
    }
};

TEST(ReadingBudget, NotesBeyondTheBudgetWaitUntilTheFirstOnesAreLetGo) {
    ReadingBudget budget(100);
    // Within the budget every note goes at once.
    budget.admit(0, 40);
    budget.admit(1, 40);
    EXPECT_EQ(budget.held(), 80u);
    {
        // Beyond it, note 2 waits until a note is let go of.
        Admission third(budget, 2, 40);
        EXPECT_TRUE(third.heldBack());
        budget.release(1, 40);
        third.thread.join();
        EXPECT_TRUE(third.admitted);
    }
    EXPECT_EQ(budget.held(), 80u);
    EXPECT_EQ(budget.mostHeld(), 80u);
    // Note 3 does not fit, nor is it one of the two first notes held (0 and 2): it waits until
    // note 0 is let go of, whereupon it is the second of them (2 and 3) and goes whatever it costs.
    Admission fourth(budget, 3, 500);
    EXPECT_TRUE(fourth.heldBack());
    budget.release(0, 40);
    fourth.thread.join();
    EXPECT_TRUE(fourth.admitted);
    EXPECT_EQ(budget.held(), 540u);
    EXPECT_EQ(budget.mostHeld(), 540u);
}

TEST(ReadingBudget, TheFirstTwoNotesGoWhateverTheirSize) {
    // A note bigger than the budget, and the one after it, are read at once: holding them back
    // would only stall the work that waits for them.
    ReadingBudget budget(10);
    budget.admit(0, 1000);
    budget.admit(1, 1000);
    Admission third(budget, 2, 1);
    EXPECT_TRUE(third.heldBack());
    // Let go of out of order: note 1 first changes nothing for note 2, note 0 then lets it go.
    budget.release(1, 1000);
    EXPECT_TRUE(third.heldBack());
    budget.release(0, 1000);
    third.thread.join();
    EXPECT_EQ(budget.held(), 1u);
}

TEST(ReadingBudget, OpenLetsEveryNoteGo) {
    ReadingBudget budget(10);
    budget.admit(0, 1000);
    budget.admit(1, 1000);
    Admission later(budget, 7, 1000);
    EXPECT_TRUE(later.heldBack());
    budget.open();
    later.thread.join();
    budget.admit(8, 1000);
    EXPECT_EQ(budget.held(), 4000u);
}

}  // namespace
