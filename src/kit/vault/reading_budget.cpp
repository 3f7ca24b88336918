#include "kit/vault/reading_budget.hpp"

namespace welmora {

void ReadingBudget::admit(std::size_t i, std::size_t bytes) {
    std::unique_lock lock(mutex_);
    // The first note not let go of and the one after it go at once, whatever their size: two,
    // so that a big note's parse and the insert of the one before can run side by side.
    changed_.wait(lock, [&] { return open_ || i <= firstHeld_ + 1 || held_ + bytes <= budget_; });
    held_ += bytes;
    if (held_ > mostHeld_) mostHeld_ = held_;
}

void ReadingBudget::release(std::size_t i, std::size_t bytes) {
    {
        std::lock_guard lock(mutex_);
        held_ -= bytes < held_ ? bytes : held_;
        if (i >= released_.size()) released_.resize(i + 1, false);
        released_[i] = true;
        while (firstHeld_ < released_.size() && released_[firstHeld_]) ++firstHeld_;
    }
    changed_.notify_all();
}

void ReadingBudget::open() {
    {
        std::lock_guard lock(mutex_);
        open_ = true;
    }
    changed_.notify_all();
}

std::size_t ReadingBudget::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

std::size_t ReadingBudget::mostHeld() const {
    std::lock_guard lock(mutex_);
    return mostHeld_;
}

}  // namespace welmora
