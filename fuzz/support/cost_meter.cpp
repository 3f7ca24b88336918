#include "support/cost_meter.hpp"

#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <utility>

namespace welmora::fuzz {

namespace {

// The calling thread's counter of instructions retired in user space, or -1 where the kernel has
// none (no hardware counters, or a paranoia setting that refuses them).
int openInstructionCounter() {
    perf_event_attr attributes;
    std::memset(&attributes, 0, sizeof attributes);
    attributes.type = PERF_TYPE_HARDWARE;
    attributes.size = sizeof attributes;
    attributes.config = PERF_COUNT_HW_INSTRUCTIONS;
    attributes.exclude_kernel = 1;
    attributes.exclude_hv = 1;
    // When other events share the counters, the kernel counts in turns; the times let the count
    // be scaled to the whole time.
    attributes.read_format = PERF_FORMAT_TOTAL_TIME_ENABLED | PERF_FORMAT_TOTAL_TIME_RUNNING;
    const long fd = ::syscall(SYS_perf_event_open, &attributes, 0 /* this thread */, -1 /* any CPU */, -1, PERF_FLAG_FD_CLOEXEC);
    if (fd < 0) return -1;
    std::uint64_t values[3];
    if (::read(static_cast<int>(fd), values, sizeof values) != static_cast<ssize_t>(sizeof values)) {
        ::close(static_cast<int>(fd));
        return -1;
    }
    return static_cast<int>(fd);
}

}  // namespace

CostMeter::CostMeter() : counter_(openInstructionCounter()) {}

CostMeter::CostMeter(std::function<double()> clock) : clock_(std::move(clock)) {}

CostMeter::~CostMeter() {
    if (counter_ >= 0) ::close(counter_);
}

double CostMeter::threadSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double CostMeter::now() const {
    if (counter_ >= 0) {
        std::uint64_t values[3] = {};  // count, time enabled, time running
        if (::read(counter_, values, sizeof values) == static_cast<ssize_t>(sizeof values) && values[2] > 0) {
            return static_cast<double>(values[0]) * (static_cast<double>(values[1]) / static_cast<double>(values[2]));
        }
        return static_cast<double>(values[0]);
    }
    return clock_ ? clock_() : threadSeconds();
}

}  // namespace welmora::fuzz
