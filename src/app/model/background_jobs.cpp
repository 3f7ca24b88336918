#include "app/model/background_jobs.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace welmora {

void BackgroundJobs::start(std::function<void(std::stop_token)> job) {
    reap();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    jobs_.push_back(Job{ended, std::jthread([job = std::move(job), ended](std::stop_token stop) {
                            job(std::move(stop));
                            ended->store(true);
                        })});
}

void BackgroundJobs::reap() {
    jobs_.remove_if([](Job& job) { return job.ended->load(); });  // a jthread joins as it goes
}

void BackgroundJobs::stopAll() {
    for (Job& job : jobs_) job.thread.request_stop();
    jobs_.clear();
}

bool BackgroundJobs::pause(const std::stop_token& stop, std::chrono::nanoseconds duration) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // A day at most, so that adding the pause to the clock cannot overflow.
    const auto capped = std::min<std::chrono::nanoseconds>(duration, std::chrono::hours(24));
    wake.wait_for(lock, stop, capped, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace welmora
