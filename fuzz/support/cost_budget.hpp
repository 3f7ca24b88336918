#pragma once
// A time budget per input that catches cost growing faster than the input: a scan that goes
// back over the text for every tag, a parser that stalls on a long run of one character. Each
// input's CPU time (of the calling thread, so other work on the machine hardly moves it) is
// weighed against the fixed cost of a call (the cheapest input so far) plus its size times the
// median cost per byte beyond that fixed cost of the inputs seen before it; an input that takes
// far more than that fails. Small inputs and the first few of a run are not judged, and cheap
// inputs never are. An input over budget is run once more and judged by its second run, so that
// work done once per process (a library loading its tables on first use) is not taken for the
// input's cost.
#include <cstddef>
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
            seconds = timed(work);
            if (overBudget(bytes, seconds)) fail(what, bytes, seconds);
        }
        record(bytes, seconds);
    }

    static double threadSeconds();

private:
    template <typename Work>
    static double timed(Work& work) {
        const double start = threadSeconds();
        work();
        return threadSeconds() - start;
    }

    double budget(std::size_t bytes) const;
    bool overBudget(std::size_t bytes, double seconds) const;
    [[noreturn]] void fail(std::string_view what, std::size_t bytes, double seconds) const;
    void record(std::size_t bytes, double seconds);
    double medianPerByte() const;

    static constexpr std::size_t kSamples = 1024;  // the most recent costs per byte kept

    Limits limits_;
    std::vector<double> samples_;
    double fixedSeconds_ = -1;  // the cheapest input's cost; below zero before the first
    std::size_t next_ = 0;
};

}  // namespace welmora::fuzz
