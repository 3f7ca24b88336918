#pragma once
// A time budget per input that catches cost growing faster than the input: a scan that goes
// back over the text for every tag, a parser that stalls on a long run of one character. Each
// input's CPU time (of the calling thread, so other work on the machine hardly moves it) is
// weighed against the fixed cost of a call (the cheapest input so far) plus its size times the
// median cost per byte beyond that fixed cost of the inputs seen before it; an input that takes
// far more than that fails. Small inputs and the first few of a run are not judged, and cheap
// inputs never are. An input over budget is run once more and judged by the better of its two
// runs, so that work done once per process (a library loading its tables on first use) and a
// moment's stall of a busy machine are not taken for the input's cost.
//
// The budget above leans on the inputs seen before; the growth check leans on nothing but the
// input itself, so neither the machine's speed, its load nor a sanitizer's slowness moves it: a
// large input is run again repeated a few times over (the same text at that many times the size)
// and its cost per byte there is weighed against its cost per byte alone. Work that grows with
// the size times itself (every link of a paragraph going back over the links before it) pays as
// many times more per byte as there are copies; work that grows with the size pays about the same.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace welmora::fuzz {

class CostBudget {
public:
    struct Limits {
        double factor = 10;           // allowed multiple of size times the median cost per byte
        double floorSeconds = 0.25;   // never fail an input cheaper than this
        std::size_t minBytes = 256;   // inputs below this size are neither judged nor sampled
        std::size_t minSamples = 8;   // inputs sampled before the first judgement
        // The growth check: inputs from this size on are also run `growthCopies` times over,
        // and fail when that costs more than `growthFactor` times their own cost per byte
        // (unless it costs less than `growthFloorSeconds` in all).
        std::size_t growthMinBytes = 16 * 1024;
        std::size_t growthCopies = 8;
        double growthFactor = 2;
        double growthFloorSeconds = 0.05;
    };

    CostBudget() : CostBudget(Limits{}) {}
    explicit CostBudget(Limits limits) : limits_(limits) {}

    // Runs `work` (which must give the same result when run twice) on an input of `bytes`
    // bytes and judges its cost; fails (fuzz_check) when it is over budget. `what` names the
    // work in the failure message.
    template <typename Work>
    void run(std::string_view what, std::size_t bytes, Work&& work) {
        double seconds = timed(work);
        if (overBudget(bytes, seconds)) {
            seconds = std::min(seconds, timed(work));
            if (overBudget(bytes, seconds)) fail(what, bytes, seconds);
        }
        record(bytes, seconds);
    }

    // Runs `work(text)` (which must give the same result when run twice) on `input` and on
    // `input` repeated, when `input` is large enough for the growth check, and fails
    // (fuzz_check) when the cost per byte grows with the size. A cost over the bound is measured
    // once more, and each size is judged by its cheaper run.
    template <typename Work>
    void runGrowth(std::string_view what, std::string_view input, Work&& work) {
        if (input.size() < limits_.growthMinBytes || limits_.growthCopies < 2) return;
        std::string repeated;
        repeated.reserve(input.size() * limits_.growthCopies);
        for (std::size_t i = 0; i < limits_.growthCopies; ++i) repeated += input;
        auto once = [&](std::string_view text) { return timed([&] { work(text); }); };
        double alone = once(input);
        double larger = once(repeated);
        if (growsTooFast(alone, larger)) {
            alone = std::min(alone, once(input));
            larger = std::min(larger, once(repeated));
            if (growsTooFast(alone, larger)) failGrowth(what, input.size(), alone, larger);
        }
    }

    static double threadSeconds();

private:
    template <typename Work>
    static double timed(Work&& work) {
        const double start = threadSeconds();
        work();
        return threadSeconds() - start;
    }

    double budget(std::size_t bytes) const;
    bool overBudget(std::size_t bytes, double seconds) const;
    [[noreturn]] void fail(std::string_view what, std::size_t bytes, double seconds) const;
    bool growsTooFast(double alone, double larger) const;
    [[noreturn]] void failGrowth(std::string_view what, std::size_t bytes, double alone, double larger) const;
    void record(std::size_t bytes, double seconds);
    double medianPerByte() const;

    static constexpr std::size_t kSamples = 1024;  // the most recent costs per byte kept

    Limits limits_;
    std::vector<double> samples_;
    double fixedSeconds_ = -1;  // the cheapest input's cost; below zero before the first
    std::size_t next_ = 0;
};

}  // namespace welmora::fuzz
