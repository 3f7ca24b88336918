#include "kit/support/freed_memory.hpp"

#include "kit/support/scope_exit.hpp"

#include <atomic>

#include <malloc.h>

namespace welmora::freed_memory {

namespace {

// Set while a thread hands memory back. A flag rather than a mutex: a second caller never waits.
std::atomic_flag handingBack = ATOMIC_FLAG_INIT;

}  // namespace

HandBack handBackWith(const std::function<void()>& trim) {
    if (handingBack.test_and_set(std::memory_order_acquire)) return HandBack::underWay;
    const ScopeExit done([] { handingBack.clear(std::memory_order_release); });
    trim();
    return HandBack::done;
}

HandBack handBack() {
#if defined(__GLIBC__) && !defined(WELMORA_SANITIZER_ALLOCATOR)
    return handBackWith([] { ::malloc_trim(0); });
#else
    return HandBack::notHere;
#endif
}

}  // namespace welmora::freed_memory
