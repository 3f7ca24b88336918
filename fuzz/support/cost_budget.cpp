/*
 * Keeps a running cost-per-byte budget for a fuzz target and judges each new input against it.
 * judge measures an input, checks it against the inputs recorded before it, and only then records
 * it, so the samples and the fixed cost come solely from inputs that passed. When time is the unit
 * and larger inputs have been kept, an over-budget input is timed again in turns beside a kept
 * reference before it counts as a finding. judgeGrowth works alone: it compares an input with the
 * same text repeated and uses no recorded state.
 */
#include "support/cost_budget.hpp"

#include "support/fuzz_check.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <string>

namespace welmora::fuzz {

namespace {

// Text longer than the 511 characters the buffer holds is cut short by vsnprintf.
__attribute__((format(printf, 1, 2))) std::string formatted(const char* format, ...) {
    char text[512];
    std::va_list values;
    va_start(values, format);
    std::vsnprintf(text, sizeof text, format, values);
    va_end(values);
    return text;
}

}  // namespace

void CostBudget::fail(const Finding& found) { fuzz::fail(found.property, found.detail); }

// The cost at or below which no input is judged slow, in the meter's unit.
double CostBudget::floor() const {
    return meter_.unit() == CostMeter::Unit::instructions ? limits_.floorInstructions : limits_.floorSeconds;
}

double CostBudget::growthFloor() const {
    return meter_.unit() == CostMeter::Unit::instructions ? limits_.growthFloorInstructions : limits_.growthFloorSeconds;
}

std::string CostBudget::shown(double cost) const {
    return meter_.unit() == CostMeter::Unit::instructions ? formatted("%.4g instructions", cost) : formatted("%.3f s of CPU", cost);
}

double CostBudget::medianPerByte() const {
    // Works on a copy so the ring order of samples_ is kept; with an even count it takes the upper
    // of the two middle values. Callers reach it only after overBudget has seen at least
    // minSamples samples.
    std::vector<double> sorted = samples_;
    auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
    std::nth_element(sorted.begin(), middle, sorted.end());
    return *middle;
}

double CostBudget::budget(std::size_t bytes) const {
    // For example, fixed cost 1000, factor 4, 200 bytes and median 50 per byte give 1000 + 4 × 200
    // × 50 = 41000.
    return fixedCost_ + limits_.factor * static_cast<double>(bytes) * medianPerByte();
}

// Judged against the inputs before this one, so a slow input cannot raise its own budget.
bool CostBudget::overBudget(std::size_t bytes, double cost) const {
    // Small inputs, too few samples and costs under the floor are never over budget.
    if (bytes < limits_.minBytes || samples_.size() < limits_.minSamples || cost <= floor()) return false;
    return cost > budget(bytes);
}

CostBudget::Finding CostBudget::budgetFinding(std::string_view what, std::size_t bytes, double cost) const {
    return {std::string(what) + ": cost grows faster than the input",
            formatted("%zu bytes took %s; the budget was %s (%s + %g x size x median %.3g per byte)", bytes, shown(cost).c_str(),
                      shown(budget(bytes)).c_str(), shown(fixedCost_).c_str(), limits_.factor, medianPerByte())};
}

std::optional<CostBudget::Finding> CostBudget::judge(std::string_view what, std::string_view input, const Cost& cost) {
    double spent = cost(input);
    if (overBudget(input.size(), spent)) {
        // Times are noisy, so a slow time is tested again beside a reference input. Otherwise a
        // second count is taken and the lower one kept, so work done once on the first call is not
        // charged to the input.
        if (meter_.unit() == CostMeter::Unit::seconds && !references_.empty()) {
            if (std::optional<Finding> found = overBudgetBeside(what, input, spent, cost)) return found;
        } else {
            spent = std::min(spent, cost(input));
            if (overBudget(input.size(), spent)) return budgetFinding(what, input.size(), spent);
        }
    }
    // Only inputs that were not found over budget reach here, so a slow input never widens later
    // budgets.
    record(input, spent);
    return std::nullopt;
}

// The budget again, made of what the reference and the empty input cost in the same turn as the
// input: a call's fixed cost, and the input's size times the reference's cost per byte (its
// fixed cost included, which only widens the budget) times the factor.
std::optional<CostBudget::Finding> CostBudget::overBudgetBeside(std::string_view what, std::string_view input, double spent,
                                                                const Cost& cost) const {
    // Not null: judge calls this only when references_ is not empty.
    const Reference& reference = *medianReference();
    const double bytes = static_cast<double>(input.size());
    const double referenceBytes = static_cast<double>(reference.text.size());
    double alone = spent, call = 0, typical = 0, turnBudget = 0;
    // Passing any one turn clears the input; at least one turn runs even if limits_.turns is zero
    // or less.
    for (int turn = 0; turn < std::max(limits_.turns, 1); ++turn) {
        call = cost({});
        typical = cost(reference.text);
        alone = cost(input);
        // For example, an empty call of 100 and a 100-byte reference taking 2000 (20 per byte),
        // with factor 4 and 500 bytes, give 100 + 4 × 500 × 20 = 40100.
        turnBudget = call + limits_.factor * bytes * typical / referenceBytes;
        if (alone <= floor() || alone <= turnBudget) return std::nullopt;
    }
    return Finding{std::string(what) + ": cost grows faster than the input",
                   formatted("%zu bytes took %s at first; timed in turns beside an input of %zu bytes judged before it, %s, where that "
                             "input took %s and an empty one %s: %.1f times the budget of %s (%g x size x the other's cost per byte)",
                             input.size(), shown(spent).c_str(), reference.text.size(), shown(alone).c_str(), shown(typical).c_str(),
                             shown(call).c_str(), alone / std::max(turnBudget, std::numeric_limits<double>::min()),
                             shown(turnBudget).c_str(), limits_.factor)};
}

std::optional<CostBudget::Finding> CostBudget::judgeGrowth(std::string_view what, std::string_view input, const Cost& cost) {
    // Growth needs at least two copies to compare, and small inputs are skipped.
    if (input.size() < limits_.growthMinBytes || limits_.growthCopies < 2) return std::nullopt;
    std::string repeated;
    repeated.reserve(input.size() * limits_.growthCopies);
    for (std::size_t i = 0; i < limits_.growthCopies; ++i) repeated += input;
    const double copies = static_cast<double>(limits_.growthCopies);
    // Counted instructions are judged by the lower of two counts (work done once per process is
    // not the input's); times by turns, each turn's two runs one after the other.
    const bool counted = meter_.unit() == CostMeter::Unit::instructions;
    const int turns = counted ? 2 : std::max(limits_.turns, 1);
    double alone = 0, larger = 0, fewestAlone = std::numeric_limits<double>::max(), fewestLarger = fewestAlone;
    for (int turn = 0; turn < turns; ++turn) {
        alone = cost(input);
        larger = cost(repeated);
        fewestAlone = std::min(fewestAlone, alone);
        fewestLarger = std::min(fewestLarger, larger);
        if (counted) alone = fewestAlone, larger = fewestLarger;
        // For example, alone 1000 with 4 copies and growth factor 1.5 lets the repeated text cost
        // up to 6000.
        if (larger <= growthFloor() || larger <= limits_.growthFactor * copies * alone) return std::nullopt;
    }
    return Finding{std::string(what) + ": cost per byte grows with the input's size",
                   formatted("%zu bytes took %s, the same text %zu times over %s: %.2f times the cost per byte (at most %g allowed)",
                             input.size(), shown(alone).c_str(), limits_.growthCopies, shown(larger).c_str(),
                             larger / (copies * std::max(alone, std::numeric_limits<double>::min())), limits_.growthFactor)};
}

void CostBudget::record(std::string_view input, double cost) {
    // A negative fixedCost_ means nothing is recorded yet. It is the lowest cost seen so far, so
    // an input that sets a new lowest records 0 per byte.
    if (fixedCost_ < 0 || cost < fixedCost_) fixedCost_ = cost;
    if (input.size() < limits_.minBytes) return;
    const double perByte = (cost - fixedCost_) / static_cast<double>(input.size());
    // The sample buffer fills first, then works as a ring, with next_ naming the oldest sample to
    // overwrite.
    if (samples_.size() < kSamples) {
        samples_.push_back(perByte);
    } else {
        samples_[next_] = perByte;
        next_ = (next_ + 1) % kSamples;
    }
    if (input.size() < limits_.referenceMinBytes) return;
    // Unlike the samples, a reference's cost per byte keeps the fixed cost in; overBudgetBeside
    // relies on this, and it only widens that budget.
    Reference kept{std::string(input), cost / static_cast<double>(input.size())};
    if (references_.size() < kReferences) {
        references_.push_back(std::move(kept));
    } else {
        references_[nextReference_] = std::move(kept);
        nextReference_ = (nextReference_ + 1) % kReferences;
    }
}

// The kept input whose cost per byte was the median of the kept ones'.
const CostBudget::Reference* CostBudget::medianReference() const {
    if (references_.empty()) return nullptr;
    std::vector<const Reference*> sorted;
    for (const Reference& reference : references_) sorted.push_back(&reference);
    auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
    // Sorts pointers, so the kept references are not moved. With an even count it takes the upper
    // middle.
    std::nth_element(sorted.begin(), middle, sorted.end(), [](const Reference* a, const Reference* b) { return a->perByte < b->perByte; });
    return *middle;
}

}  // namespace welmora::fuzz
