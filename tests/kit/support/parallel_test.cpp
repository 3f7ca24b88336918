#include "kit/support/parallel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace welmora;

// The threads a loop of slow-ish items spreads over.
std::size_t threadsUsed() {
    std::mutex mutex;
    std::set<std::thread::id> ids;
    parallelFor(64, [&](std::size_t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::lock_guard lock(mutex);
        ids.insert(std::this_thread::get_id());
    });
    return ids.size();
}

TEST(Parallel, WidthLimitHoldsOnItsThreadUntilItEnds) {
    const std::size_t full = parallelWidth();
    ASSERT_GE(full, 1u);
    {
        ParallelWidthLimit limit(2);
        EXPECT_EQ(parallelWidth(), std::min<std::size_t>(full, 2));
        EXPECT_LE(threadsUsed(), 2u);
        {
            // A limit inside another never widens it, and a width of zero still means one thread.
            ParallelWidthLimit wider(full + 8);
            EXPECT_EQ(parallelWidth(), std::min<std::size_t>(full, 2));
            ParallelWidthLimit none(0);
            EXPECT_EQ(parallelWidth(), 1u);
            EXPECT_EQ(threadsUsed(), 1u);
        }
        EXPECT_EQ(parallelWidth(), std::min<std::size_t>(full, 2));

        // Other threads are not limited.
        std::size_t elsewhere = 0;
        std::thread([&] { elsewhere = parallelWidth(); }).join();
        EXPECT_EQ(elsewhere, full);
    }
    EXPECT_EQ(parallelWidth(), full);
}

}  // namespace
