// Freed memory is handed back from one place: one thread at a time, and not at all where the
// allocator is the sanitizers' own.
#include "kit/support/freed_memory.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace {

using welmora::freed_memory::HandBack;
using welmora::freed_memory::handBack;
using welmora::freed_memory::handBackWith;
using welmora::freed_memory::handsBack;

// While one thread hands memory back, another's call returns at once without trimming; once the
// first is done, the next call trims again.
TEST(FreedMemory, OneThreadAtATimeAndASecondCallerDoesNotWait) {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::future<HandBack> first = std::async(std::launch::async, [&] {
        return handBackWith([&] {
            entered.set_value();
            released.wait();
        });
    });
    entered.get_future().wait();
    int trims = 0;
    EXPECT_EQ(handBackWith([&] { ++trims; }), HandBack::underWay);
    EXPECT_EQ(trims, 0);
    release.set_value();
    EXPECT_EQ(first.get(), HandBack::done);
    EXPECT_EQ(handBackWith([&] { ++trims; }), HandBack::done);
    EXPECT_EQ(trims, 1);
}

// A trim that throws leaves the way free for the next.
TEST(FreedMemory, AFailedTrimFreesTheWay) {
    EXPECT_THROW(handBackWith([] { throw std::runtime_error("trim"); }), std::runtime_error);
    EXPECT_EQ(handBackWith([] {}), HandBack::done);
}

// Under the sanitizers glibc's trim is never called: the allocator in use is theirs.
TEST(FreedMemory, DoesNothingUnderTheSanitizers) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    EXPECT_FALSE(handsBack());
#endif
    const HandBack result = handBack();
    EXPECT_EQ(result, handsBack() ? HandBack::done : HandBack::notHere);
}

// Threads that hand memory back at once in a fresh process never crash it. Under
// AddressSanitizer, glibc's trim called by several threads at once before anything else set up
// glibc's allocator crashed about one process in twenty; each of these children is such a
// process.
TEST(FreedMemory, ThreadsHandingBackAtOnceInAFreshProcessNeverCrashIt) {
    for (int run = 0; run < 40; ++run) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::atomic<bool> go{false};
            std::vector<std::thread> threads;
            for (int i = 0; i < 8; ++i) {
                threads.emplace_back([&] {
                    while (!go.load()) std::this_thread::yield();
                    for (int j = 0; j < 5; ++j) handBack();
                });
            }
            go = true;
            for (std::thread& thread : threads) thread.join();
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "run " << run << ", status " << status;
    }
}

}  // namespace
