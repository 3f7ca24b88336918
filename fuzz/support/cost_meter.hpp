#pragma once
// How much work one run of a fuzz target's code took, in a measure the machine's load moves as
// little as it can. Where the kernel gives a counter of the instructions the calling thread
// retires (a performance event; many virtual machines have none), the meter counts them: the
// same work counts about the same however busy the machine is. Elsewhere it reads the thread's
// CPU time, which a loaded machine stretches (its caches shared, a virtual core's time taken by
// the host), so that a cost in seconds is judged only against another run timed beside it
// (CostBudget).
#include <functional>

namespace welmora::fuzz {

class CostMeter {
public:
    enum class Unit { instructions, seconds };

    // Counts the calling thread's instructions where the kernel can, and is then read on that
    // thread only; else reads the thread's CPU time.
    CostMeter();
    // Reads `clock`, in seconds, instead: a meter of time whatever the machine has (for tests).
    explicit CostMeter(std::function<double()> clock);
    ~CostMeter();
    CostMeter(const CostMeter&) = delete;
    CostMeter& operator=(const CostMeter&) = delete;

    Unit unit() const { return counter_ >= 0 ? Unit::instructions : Unit::seconds; }

    // The cost of running `work`.
    template <typename Work>
    double measure(Work&& work) {
        const double start = now();
        work();
        return now() - start;
    }

    // The CPU time the calling thread has used, in seconds.
    static double threadSeconds();

private:
    double now() const;

    int counter_ = -1;  // the instruction counter's descriptor, or -1
    std::function<double()> clock_;
};

}  // namespace welmora::fuzz
