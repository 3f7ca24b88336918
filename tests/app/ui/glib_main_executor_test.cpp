/*
 * Checks that a GLibMainExecutor bound to a fresh GMainContext runs each posted closure only when
 * that context is iterated. Closures run in posting order, and on the iterating thread even when
 * other threads post them. A closure that never ran is released when the context is unreffed, not
 * when the executor goes.
 */
#include "app/ui/glib_main_executor.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using welmora::GLibMainExecutor;

// Iterates the context until `done`, blocking between events; the posts themselves wake it.
template <typename Done>
void iterateContextUntil(GMainContext* context, Done done) {
    while (!done()) g_main_context_iteration(context, TRUE);
}

TEST(GLibMainExecutor, RunsClosuresOnTheLoopInPostingOrder) {
    GMainContext* context = g_main_context_new();
    {
        GLibMainExecutor executor(context);
        std::vector<int> ran;
        executor.post([&] { ran.push_back(1); });
        executor.post([&] { ran.push_back(2); });
        EXPECT_TRUE(ran.empty()) << "never inside the call";
        iterateContextUntil(context, [&] { return ran.size() == 2; });
        EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    }
    g_main_context_unref(context);
}

TEST(GLibMainExecutor, PostsFromOtherThreadsRunOnTheLoopThread) {
    GMainContext* context = g_main_context_new();
    {
        GLibMainExecutor executor(context);
        // The test thread iterates the context, so every closure must see this id.
        const auto loopThread = std::this_thread::get_id();
        int ran = 0;
        // Starts true and can only fall, so a single closure run on another thread fails the
        // check.
        bool onLoopThread = true;
        std::vector<std::thread> posters;
        for (int i = 0; i < 4; ++i) {
            posters.emplace_back([&] {
                for (int j = 0; j < 25; ++j) executor.post([&] {
                    ++ran;
                    onLoopThread = onLoopThread && std::this_thread::get_id() == loopThread;
                });
            });
        }
        // Joining first puts all the posts in the queue before any runs, and the closures touch
        // ran and onLoopThread only on this thread.
        for (auto& t : posters) t.join();
        // 4 posters times 25 posts each makes the 100 runs to wait for.
        iterateContextUntil(context, [&] { return ran == 100; });
        EXPECT_TRUE(onLoopThread);
    }
    g_main_context_unref(context);
}

TEST(GLibMainExecutor, UnrunClosuresAreFreedWithTheirContext) {
    GMainContext* context = g_main_context_new();
    auto held = std::make_shared<int>(0);
    {
        GLibMainExecutor executor(context);
        executor.post([held] {});
    }
    // The executor is gone, yet the queued closure still holds its copy: held and the capture make
    // 2.
    EXPECT_EQ(held.use_count(), 2);
    g_main_context_unref(context);
    EXPECT_EQ(held.use_count(), 1) << "the closure and what it holds went with the context";
}

}  // namespace
