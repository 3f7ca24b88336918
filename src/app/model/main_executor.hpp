#pragma once
// Where the model's work comes back to the main thread. The window posts to the GLib main loop;
// headless programs (tests, benchmarks) use the manual queue below and run it themselves.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace welmora {

class MainExecutor {
public:
    virtual ~MainExecutor() = default;
    // Queues `fn` to run on the main thread, after what is queued already. Safe to call from
    // any thread; never runs `fn` inside the call.
    virtual void post(std::function<void()> fn) = 0;
};

// A main queue that runs only when its owner asks, on the owner's thread.
class ManualMainQueue final : public MainExecutor {
public:
    void post(std::function<void()> fn) override;

    // Runs queued closures, waiting for more while needed, until `done` answers true (checked
    // before the first and after every closure, and every few milliseconds while waiting) or
    // `timeout` has passed (checked after every closure and while waiting). Answers `done()`.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    // Runs what is queued now (and what those closures queue); answers how many ran.
    std::size_t runPending();
    // How many closures wait.
    std::size_t size() const;

    // The longest single closure run so far, for measuring how long the main thread stalls.
    std::chrono::nanoseconds longestStep() const { return longestStep_; }
    void resetLongestStep() { longestStep_ = {}; }

private:
    // Runs one closure when one is queued; false when none is.
    bool runOne();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::chrono::nanoseconds longestStep_{};
};

}  // namespace welmora
