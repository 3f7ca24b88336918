#include "support/cost_budget.hpp"

#include "support/fuzz_check.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>

namespace welmora::fuzz {

double CostBudget::threadSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double CostBudget::medianPerByte() const {
    std::vector<double> sorted = samples_;
    auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
    std::nth_element(sorted.begin(), middle, sorted.end());
    return *middle;
}

double CostBudget::budget(std::size_t bytes) const {
    return fixedSeconds_ + limits_.factor * static_cast<double>(bytes) * medianPerByte();
}

// Judged against the inputs before this one, so a slow input cannot raise its own budget.
bool CostBudget::overBudget(std::size_t bytes, double seconds) const {
    if (bytes < limits_.minBytes || samples_.size() < limits_.minSamples || seconds <= limits_.floorSeconds) return false;
    return seconds > budget(bytes);
}

void CostBudget::fail(std::string_view what, std::size_t bytes, double seconds) const {
    char detail[256];
    std::snprintf(detail, sizeof detail, "%zu bytes took %.3f s of CPU; the budget was %.3f s (%.3g s + %g x size x median %.3g s per byte)",
                  bytes, seconds, budget(bytes), fixedSeconds_, limits_.factor, medianPerByte());
    fuzz::fail(std::string(what) + ": cost grows faster than the input", detail);
}

bool CostBudget::growsTooFast(double alone, double larger) const {
    return larger > limits_.growthFloorSeconds &&
           larger > limits_.growthFactor * static_cast<double>(limits_.growthCopies) * alone;
}

void CostBudget::failGrowth(std::string_view what, std::size_t bytes, double alone, double larger) const {
    char detail[256];
    std::snprintf(detail, sizeof detail,
                  "%zu bytes took %.3f s of CPU, the same text %zu times over %.3f s: %.2f times the cost per byte "
                  "(at most %g allowed)",
                  bytes, alone, limits_.growthCopies, larger,
                  larger / (static_cast<double>(limits_.growthCopies) * std::max(alone, 1e-9)), limits_.growthFactor);
    fuzz::fail(std::string(what) + ": cost per byte grows with the input's size", detail);
}

void CostBudget::record(std::size_t bytes, double seconds) {
    if (fixedSeconds_ < 0 || seconds < fixedSeconds_) fixedSeconds_ = seconds;
    if (bytes < limits_.minBytes) return;
    const double perByte = (seconds - fixedSeconds_) / static_cast<double>(bytes);
    if (samples_.size() < kSamples) {
        samples_.push_back(perByte);
    } else {
        samples_[next_] = perByte;
        next_ = (next_ + 1) % kSamples;
    }
}

}  // namespace welmora::fuzz
