#pragma once
// A file system whose clock is too coarse to show a write made within one of its steps. While a
// CoarseClock lives, no file settles (FileStamp::settledAt), and the facts of a note handed to
// keepTimes (VaultService::noteFactsForTests) keep the modification and change times first seen,
// whatever is written after: only a file's text then tells two writes in place apart.
#include "kit/vault/file_stamp.hpp"

#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

namespace welmora::testing {

class CoarseClock {
public:
    void keepTimes(struct statx& facts) {
        const std::lock_guard lock(mutex_);
        if (!firstSeen_) firstSeen_.emplace(facts.stx_mtime, facts.stx_ctime);
        facts.stx_mtime = firstSeen_->first;
        facts.stx_ctime = firstSeen_->second;
    }

private:
    FileStamp::SettleTimeForTests settle_{std::chrono::minutes(10)};
    std::mutex mutex_;
    std::optional<std::pair<struct statx_timestamp, struct statx_timestamp>> firstSeen_;
};

}  // namespace welmora::testing
