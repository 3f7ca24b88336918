// What the descriptor shortage of descriptor_shortage.hpp needs beside the header, in the
// sanitizer build: pipes for the sanitizers' own use.
//
// When a check of an object's type misses its cache, the sanitizers test that the object's memory
// can be read by writing it into a pipe. With every descriptor taken away that pipe cannot be made,
// and a valid object is reported as a bad one. So before a shortage begins, a stock of pipes is
// made at the top of the numbers in use, past the limit the shortage sets (a descriptor there stays
// usable, but no open can be given its number once it is closed). Every test executable carries this file, so its `pipe` is
// the one the sanitizers' runtime calls: for that runtime alone it hands out a pipe from the stock;
// every other caller's pipe is the system's, and fails as the test means it to.
#include "support/descriptor_shortage.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sys/resource.h>

#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace {

std::mutex stockLock;
std::vector<std::pair<int, int>> stock;  // pipes past the shortage's limit, for the sanitizers

}  // namespace

namespace welmora::testing {

void stockSanitizerPipes() {
#if defined(__SANITIZE_ADDRESS__)
    constexpr int kPipes = 64;
    // At the top of the numbers the process may use now, far above the lowest free ones, which
    // the shortage's limit is put at.
    rlimit limits{};
    ::getrlimit(RLIMIT_NOFILE, &limits);
    if (limits.rlim_cur < 4 * kPipes + 256) return;
    const int base = static_cast<int>(limits.rlim_cur) - 2 * kPipes - 1;
    std::lock_guard hold(stockLock);
    for (int i = 0; i < kPipes; ++i) {
        int made[2];
        if (::syscall(SYS_pipe2, made, O_CLOEXEC) != 0) break;
        const int read = ::fcntl(made[0], F_DUPFD_CLOEXEC, base);
        const int write = read < 0 ? -1 : ::fcntl(made[1], F_DUPFD_CLOEXEC, base);
        ::close(made[0]);
        ::close(made[1]);
        if (write < 0) {
            if (read >= 0) ::close(read);
            break;
        }
        stock.emplace_back(read, write);
    }
#endif
}

void dropSanitizerPipes() {
    std::lock_guard hold(stockLock);
    for (const auto& [read, write] : stock) {
        ::close(read);
        ::close(write);
    }
    stock.clear();
}

}  // namespace welmora::testing

#if defined(__SANITIZE_ADDRESS__)
extern "C" int pipe(int fds[2]) noexcept {
    Dl_info caller{};
    const bool fromSanitizer = ::dladdr(__builtin_return_address(0), &caller) != 0 && caller.dli_fname != nullptr &&
                               (std::strstr(caller.dli_fname, "libubsan") || std::strstr(caller.dli_fname, "libasan"));
    if (fromSanitizer) {
        std::lock_guard hold(stockLock);
        if (!stock.empty()) {
            fds[0] = stock.back().first;
            fds[1] = stock.back().second;
            stock.pop_back();
            return 0;
        }
    }
    return static_cast<int>(::syscall(SYS_pipe2, fds, 0));
}
#endif
