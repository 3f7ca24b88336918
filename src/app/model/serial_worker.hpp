#pragma once
// One background thread running jobs one after another, in the order they were posted.
// Stopping (or destroying) the worker waits for the job running and joins the thread; of the
// jobs that have not started it drops the plain ones and runs the ones that must not be lost
// (writes) on the stopping thread, in order.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace welmora {

class SerialWorker {
public:
    SerialWorker();
    ~SerialWorker();
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    // Queues a job; after stop() jobs are dropped. A job that throws ends only itself.
    void post(std::function<void()> job);
    // Queues a job that runs even when the worker stops first; after stop() it runs at once, on
    // the calling thread.
    void postKept(std::function<void()> job);
    void stop();

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    struct Job {
        std::function<void()> run;
        bool kept = false;
    };
    static void runGuarded(std::function<void()>& job);

    std::deque<Job> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace welmora
