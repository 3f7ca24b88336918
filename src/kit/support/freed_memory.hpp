#pragma once
// Hands the memory the allocator keeps after frees back to the system (glibc's malloc_trim). Every
// caller that wants it goes through here: the trim walks and locks every arena of the process, so
// two at once only wait on each other, and under AddressSanitizer or ThreadSanitizer the allocator
// in use is the sanitizer's, not glibc's, whose trim then walks arenas that were never set up (two
// threads trimming at once there crashed a serving thread).
#include <cstddef>  // glibc names itself (__GLIBC__) in the headers this brings
#include <functional>

// Under AddressSanitizer or ThreadSanitizer (GCC names them with __SANITIZE_*__, clang with
// __has_feature) the sanitizer's allocator replaces glibc's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define WELMORA_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define WELMORA_SANITIZER_ALLOCATOR 1
#endif
#endif

namespace welmora::freed_memory {

// Whether this build hands memory back at all: only with glibc's own allocator.
constexpr bool handsBack() {
#if defined(__GLIBC__) && !defined(WELMORA_SANITIZER_ALLOCATOR)
    return true;
#else
    return false;
#endif
}

enum class HandBack {
    done,      // handed back
    underWay,  // another thread was handing back; this call did nothing
    notHere,   // this build does not hand memory back (handsBack() is false)
};

// Hands back what the allocator keeps beyond what is in use. Never runs on two threads at once: a
// call while another thread's is under way returns at once, that one being about to walk the
// arenas anyway. Costs a few milliseconds on a large heap; safe from any thread.
HandBack handBack();

// The same rule of one at a time around `trim` in place of glibc's trim, whatever the build: for
// tests of who runs it.
HandBack handBackWith(const std::function<void()>& trim);

}  // namespace welmora::freed_memory
