/*
 * Runs fn over 0..n-1 on up to parallelWidth() threads, the caller among them, each taking the
 * next unclaimed index from a shared atomic counter. A thread_local limit, narrowed and later
 * restored by ParallelWidthLimit in nesting order, caps that width for the calling thread only.
 */
#include "kit/support/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace welmora {

namespace {

std::size_t coreCount() {
    unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency may answer 0 when unknown; one core is assumed then.
    return n == 0 ? 1 : n;
}

thread_local std::size_t widthLimit = 0;  // 0: no limit

}  // namespace

std::size_t parallelWidth() {
    std::size_t cores = coreCount();
    return widthLimit == 0 ? cores : std::min(cores, widthLimit);
}

ParallelWidthLimit::ParallelWidthLimit(std::size_t width) : previous_(widthLimit) {
    width = std::max<std::size_t>(width, 1);
    // Nested limits only narrow: a limit of 8 inside one of 4 leaves 4, and a width of 0 becomes
    // 1.
    widthLimit = previous_ == 0 ? width : std::min(previous_, width);
}

ParallelWidthLimit::~ParallelWidthLimit() { widthLimit = previous_; }

void parallelFor(std::size_t n, const std::function<void(std::size_t)>& fn) {
    if (n == 0) return;
    std::size_t workers = std::min(parallelWidth(), n);
    if (workers <= 1) {
        for (std::size_t i = 0; i < n; ++i) fn(i);
        return;
    }
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failureMutex;
    auto work = [&] {
        while (true) {
            std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= n) return;
            try {
                fn(i);
            } catch (...) {
                std::lock_guard lock(failureMutex);
                // Only the first failure is kept; later ones are dropped, and the other indexes
                // still run.
                if (!failure) failure = std::current_exception();
            }
        }
    };
    {
        std::vector<std::jthread> threads;
        threads.reserve(workers - 1);
        for (std::size_t t = 1; t < workers; ++t) threads.emplace_back(work);
        work();
    }
    // The jthreads join when the block above ends, so this rethrow comes only after every index
    // has run.
    if (failure) std::rethrow_exception(failure);
}

}  // namespace welmora
