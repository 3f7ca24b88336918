/*
 * Lifts the process's soft open-descriptor limit up to its hard limit.
 */
#include "kit/support/descriptor_limit.hpp"

#include <sys/resource.h>

namespace welmora {

void raiseDescriptorLimit() {
    rlimit limit{};
    // Already at the hard limit: nothing to raise.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace welmora
