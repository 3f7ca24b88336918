#pragma once
// A budget of work per input that catches cost growing faster than the input: a scan that goes
// back over the text for every tag, a parser that stalls on a long run of one character. Each
// input's cost (CostMeter: instructions retired where the machine counts them, else CPU time) is
// weighed against the fixed cost of a call (the cheapest input so far) plus its size times the
// median cost per byte beyond that fixed cost of the inputs seen before it; an input that takes
// far more than that is a finding. Small inputs and the first few of a run are not judged, and
// cheap inputs never are.
//
// A finding must be one on a machine at rest too. Instructions hardly move with the machine's
// load: an input over budget is counted once more (work done once per process, a library
// loading its tables on first use, is not the input's) and judged by the lower count. CPU time
// does move: a loaded machine stretches every input alike, but not the inputs seen before it.
// So an input over budget in seconds is timed again beside a reference, in turns: an input judged
// before it whose cost per byte was the median of those kept, and the empty input (a call's
// fixed cost). It is a finding only when, in every turn, it costs more than the budget made of
// what those two cost in that same turn.
//
// The growth check leans on nothing but the input itself: a large input is run again repeated a
// few times over (the same text at that many times the size) and its cost per byte there is
// weighed against its cost per byte alone, the two measured in turns. Work that grows with the
// size times itself (every link of a paragraph going back over the links before it) pays as many
// times more per byte as there are copies; work that grows with the size pays about the same.
#include "support/cost_meter.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace welmora::fuzz {

class CostBudget {
public:
    struct Limits {
        double factor = 10;           // allowed multiple of size times the median cost per byte
        // Never a finding: an input cheaper than this, in seconds or in instructions (about what
        // the seconds take on a current machine).
        double floorSeconds = 0.25;
        double floorInstructions = 250e6;
        std::size_t minBytes = 256;   // inputs below this size are neither judged nor sampled
        std::size_t minSamples = 8;   // inputs sampled before the first judgement
        // The growth check: inputs from this size on are also run `growthCopies` times over,
        // and are a finding when that costs more than `growthFactor` times their own cost per
        // byte (unless it costs less than the floor in all).
        std::size_t growthMinBytes = 16 * 1024;
        std::size_t growthCopies = 8;
        double growthFactor = 2;
        double growthFloorSeconds = 0.05;
        double growthFloorInstructions = 50e6;
        // Timed in seconds: the inputs kept as references are of at least this size, and an
        // input is timed beside them, or alone against its repetition, in this many turns.
        std::size_t referenceMinBytes = 1024;
        int turns = 3;
    };

    // What a finding says: the property it breaks and the figures.
    struct Finding {
        std::string property;
        std::string detail;
    };

    CostBudget() : CostBudget(Limits{}) {}
    explicit CostBudget(Limits limits) : limits_(limits) {}
    // Measures with `clock` (seconds) instead of the thread's instructions or CPU time (for tests).
    CostBudget(Limits limits, std::function<double()> clock) : limits_(limits), meter_(std::move(clock)) {}

    // Runs `work(input)` (which must give the same result when run again, also on other inputs
    // and on the empty one) and judges its cost; a finding fails the target (fuzz_check). `what`
    // names the work in the message.
    template <typename Work>
    void run(std::string_view what, std::string_view input, Work&& work) {
        if (std::optional<Finding> found = check(what, input, std::forward<Work>(work))) fail(*found);
    }

    // Runs `work(input)`, and `work` on `input` repeated when `input` is large enough for the
    // growth check; a finding (the cost per byte grows with the size) fails the target.
    template <typename Work>
    void runGrowth(std::string_view what, std::string_view input, Work&& work) {
        if (std::optional<Finding> found = checkGrowth(what, input, std::forward<Work>(work))) fail(*found);
    }

    // As run and runGrowth, answering the finding instead of failing.
    template <typename Work>
    std::optional<Finding> check(std::string_view what, std::string_view input, Work&& work) {
        return judge(what, input, [&](std::string_view text) { return meter_.measure([&] { work(text); }); });
    }
    template <typename Work>
    std::optional<Finding> checkGrowth(std::string_view what, std::string_view input, Work&& work) {
        return judgeGrowth(what, input, [&](std::string_view text) { return meter_.measure([&] { work(text); }); });
    }

    CostMeter::Unit unit() const { return meter_.unit(); }

private:
    using Cost = std::function<double(std::string_view)>;  // the cost of the work on a text

    // An input judged before, kept to time others beside.
    struct Reference {
        std::string text;
        double perByte;  // its cost per byte when it was judged
    };

    std::optional<Finding> judge(std::string_view what, std::string_view input, const Cost& cost);
    std::optional<Finding> judgeGrowth(std::string_view what, std::string_view input, const Cost& cost);
    // Whether an input over budget in seconds is so beside the reference in every turn.
    std::optional<Finding> overBudgetBeside(std::string_view what, std::string_view input, double spent, const Cost& cost) const;
    [[noreturn]] static void fail(const Finding& found);

    double floor() const;
    double growthFloor() const;
    std::string shown(double cost) const;  // a cost with its unit, for messages
    double budget(std::size_t bytes) const;
    bool overBudget(std::size_t bytes, double cost) const;
    Finding budgetFinding(std::string_view what, std::size_t bytes, double cost) const;
    void record(std::string_view input, double cost);
    double medianPerByte() const;
    const Reference* medianReference() const;

    static constexpr std::size_t kSamples = 1024;    // the most recent costs per byte kept
    static constexpr std::size_t kReferences = 16;   // the most recent inputs kept as references

    Limits limits_;
    CostMeter meter_;
    std::vector<double> samples_;
    std::size_t next_ = 0;
    std::vector<Reference> references_;
    std::size_t nextReference_ = 0;
    double fixedCost_ = -1;  // the cheapest input's cost; below zero before the first
};

}  // namespace welmora::fuzz
