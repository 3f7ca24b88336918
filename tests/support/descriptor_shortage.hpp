#pragma once
// Runs code while this process has no descriptor left to open (or only a few): its soft limit is
// put at the lowest descriptor number it has free, so that every open, socket or pipe fails with
// EMFILE, as when clients or other work have taken them all. The limit is put back afterwards.
#include "kit/support/error.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/resource.h>

#include <exception>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace welmora::testing {

// In the sanitizer build, pipes kept for the sanitizers' own checks while the shortage lasts, at
// the top of the numbers in use (descriptor_shortage.cpp, in every test executable); none elsewhere.
void stockSanitizerPipes();
void dropSanitizerPipes();

// The sanitizers check an object's type where a member of a polymorphic class is used, the first
// time each pair of types meets; that check tests memory through a pipe, which needs two
// descriptors. The error types the code under test throws and looks at meet once here, before
// the descriptors are taken away.
inline void meetErrorTypes() {
    const TemporaryFailure temporary("temporary");
    const IOError plain("plain");
    for (const IOError* error : {static_cast<const IOError*>(&temporary), &plain}) {
        (void)error->isTemporary();
        (void)error->what();
        (void)static_cast<const Error*>(error)->what();
        (void)static_cast<const std::runtime_error*>(error)->what();
        (void)static_cast<const std::exception*>(error)->what();
    }
}

// While it lives, this process can open `spare` more descriptors and no more (see above): its
// soft limit is put just past the `spare` free numbers lowest in line. end() gives them back early.
class DescriptorsLeft {
public:
    explicit DescriptorsLeft(int spare) {
        meetErrorTypes();
        stockSanitizerPipes();
        std::set<int> open;
        if (DIR* folder = ::opendir("/proc/self/fd")) {
            while (const dirent* entry = ::readdir(folder)) {
                if (entry->d_name[0] != '.') open.insert(std::stoi(entry->d_name));
            }
            open.erase(::dirfd(folder));  // free again once the listing is closed
            ::closedir(folder);
        }
        int limit = 0;
        for (int free = 0;; ++limit) {
            if (open.contains(limit)) continue;
            if (free++ == spare) break;
        }
        ::getrlimit(RLIMIT_NOFILE, &before_);
        rlimit lowered = before_;
        lowered.rlim_cur = static_cast<rlim_t>(limit);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        // A descriptor another thread closed since the listing left a number free below the
        // limit: each such number is taken here, so that only the `spare` ones stay free.
        for (int plug; (plug = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) plugs_.push_back(plug);
        for (int i = 0; i < spare && !plugs_.empty(); ++i) {
            ::close(plugs_.back());
            plugs_.pop_back();
        }
    }
    ~DescriptorsLeft() { end(); }
    DescriptorsLeft(const DescriptorsLeft&) = delete;
    DescriptorsLeft& operator=(const DescriptorsLeft&) = delete;

    void end() {
        if (ended_) return;
        ended_ = true;
        for (const int plug : plugs_) ::close(plug);
        ::setrlimit(RLIMIT_NOFILE, &before_);
        dropSanitizerPipes();
    }

private:
    rlimit before_{};
    std::vector<int> plugs_;
    bool ended_ = false;
};

// While it lives, this process has no descriptor left (see above); end() gives them back early.
class NoDescriptorsLeft : public DescriptorsLeft {
public:
    NoDescriptorsLeft() : DescriptorsLeft(0) {}
};

template <typename Work>
void withoutDescriptors(Work&& work) {
    NoDescriptorsLeft shortage;
    work();
}

}  // namespace welmora::testing
