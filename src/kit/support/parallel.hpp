#pragma once
// A blocking parallel loop: runs fn(0) ... fn(n-1) on all cores and returns when all are done.
// Each work item should write only its own pre-sized slot; no lock is taken.
#include <cstddef>
#include <functional>

namespace welmora {

void parallelFor(std::size_t n, const std::function<void(std::size_t)>& fn);

// Number of worker threads parallelFor uses at most.
std::size_t parallelWidth();

}  // namespace welmora
