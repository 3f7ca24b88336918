/*
 * Runs posted jobs one at a time on a single thread, taking them from the front of `jobs_`.
 * `mutex_` guards `jobs_` and `stopping_`, and `wake_` tells the thread that either has changed.
 * `stop` sets `stopping_` and takes the whole queue out under the lock, so `run` returns without
 * starting another job. The kept jobs taken out then run on the stopping thread.
 */
#include "app/model/serial_worker.hpp"

#include <iostream>

namespace welmora {

// `thread_` is the last member, so the mutex, condition, queue and flag are all built before `run`
// starts on the new thread.
SerialWorker::SerialWorker() : thread_([this] { run(); }) {}

SerialWorker::~SerialWorker() { stop(); }

void SerialWorker::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        jobs_.push_back({std::move(job), false});
    }
    wake_.notify_one();
}

void SerialWorker::postKept(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            jobs_.push_back({std::move(job), true});
            wake_.notify_one();
            return;
        }
    }
    runGuarded(job);
}

void SerialWorker::stop() {
    std::deque<Job> left;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        left.swap(jobs_);
    }
    wake_.notify_one();
    // Skips the join when a job calls stop or destroys the worker on its own thread, because a
    // thread cannot join itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    for (Job& job : left) {
        if (job.kept) runGuarded(job.run);
    }
}

void SerialWorker::runGuarded(std::function<void()>& job) {
    try {
        job();
    } catch (const std::exception& e) {
        std::cerr << "Welmora: a background job failed: " << e.what() << "\n";
    }
}

void SerialWorker::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (stopping_) return;
            job = std::move(jobs_.front().run);
            jobs_.pop_front();
        }
        runGuarded(job);
        job = nullptr;  // what the job held is released on this thread
    }
}

}  // namespace welmora
