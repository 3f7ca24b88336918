#pragma once
// The model's long-running background work (site builds, deploys, GitHub sign-in), one thread
// per job. Every job receives a stop token; when the owner goes, each job still running is asked
// to stop and joined, so none outlives the model and none is ever detached.
#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <stop_token>
#include <thread>

namespace welmora {

class BackgroundJobs {
public:
    BackgroundJobs() = default;
    ~BackgroundJobs() { stopAll(); }
    BackgroundJobs(const BackgroundJobs&) = delete;
    BackgroundJobs& operator=(const BackgroundJobs&) = delete;

    // Runs `job` on a thread of its own. Threads of jobs that have ended are joined here.
    // Called from one thread only (the owner's).
    void start(std::function<void(std::stop_token)> job);
    // Asks every job to stop and waits for all of them; later starts run as before.
    void stopAll();

    // Waits `duration`, or less when `stop` is asked to stop; answers whether the whole pause
    // passed.
    static bool pause(const std::stop_token& stop, std::chrono::nanoseconds duration);

private:
    struct Job {
        std::shared_ptr<std::atomic<bool>> ended;
        std::jthread thread;
    };
    void reap();

    std::list<Job> jobs_;
};

}  // namespace welmora
