#include "app/model/main_executor.hpp"

#include <algorithm>

namespace welmora {

void ManualMainQueue::post(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(fn));
    }
    wake_.notify_all();
}

bool ManualMainQueue::runOne() {
    std::function<void()> fn;
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return false;
        fn = std::move(queue_.front());
        queue_.pop_front();
    }
    auto start = std::chrono::steady_clock::now();
    fn();
    fn = nullptr;  // what the closure held goes as part of its step
    auto took = std::chrono::steady_clock::now() - start;
    if (took > longestStep_) longestStep_ = std::chrono::duration_cast<std::chrono::nanoseconds>(took);
    return true;
}

bool ManualMainQueue::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (runOne()) {
            // A queue that never runs dry (work that posts more work) still ends at the deadline.
            if (std::chrono::steady_clock::now() >= deadline) return done();
            continue;
        }
        // What `done` looks at may change on another thread without anything being posted here,
        // so it is asked again every few milliseconds while the queue is empty.
        const auto until = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
        std::unique_lock lock(mutex_);
        wake_.wait_until(lock, until, [&] { return !queue_.empty(); });
        if (queue_.empty() && std::chrono::steady_clock::now() >= deadline) {
            lock.unlock();
            return done();
        }
    }
    return true;
}

std::size_t ManualMainQueue::runPending() {
    std::size_t ran = 0;
    while (runOne()) ++ran;
    return ran;
}

std::size_t ManualMainQueue::size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

}  // namespace welmora
