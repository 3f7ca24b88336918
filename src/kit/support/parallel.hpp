#pragma once
// A blocking parallel loop: runs fn(0) ... fn(n-1) on all cores and returns when all are done.
// Each work item should write only its own pre-sized slot; no lock is taken.
#include <cstddef>
#include <functional>

namespace welmora {

void parallelFor(std::size_t n, const std::function<void(std::size_t)>& fn);

// Number of threads parallelFor uses at most on the calling thread: all cores, or fewer while a
// ParallelWidthLimit is in force there.
std::size_t parallelWidth();

// While alive, parallel loops started on this thread use at most `width` threads (at least one).
// For work that runs beside a thread that keeps a core busy, so the two do not fight for it.
class ParallelWidthLimit {
public:
    explicit ParallelWidthLimit(std::size_t width);
    ~ParallelWidthLimit();
    ParallelWidthLimit(const ParallelWidthLimit&) = delete;
    ParallelWidthLimit& operator=(const ParallelWidthLimit&) = delete;

private:
    std::size_t previous_;
};

}  // namespace welmora
