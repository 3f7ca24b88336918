// The fuzz targets' cost budget: a finding is one on a machine at rest too. Work that grows with
// its input is no finding while the machine is loaded, neither by busy loops on the test's own
// core nor by a load put in by hand that comes and goes (a clock the load stretches); work that
// grows with the input times itself on one shape of input (a naive bracket matcher's run of
// openers) is one, loaded or not.
#include "support/cost_budget.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cost_budget_test {

using welmora::fuzz::CostBudget;
using welmora::fuzz::CostMeter;

// Busy loops on one core, for the life of the object, with the calling thread kept to that core:
// each a child process that runs over a buffer larger than the core's caches.
class BusyCore {
public:
    explicit BusyCore(int loops) {
        pthread_getaffinity_np(pthread_self(), sizeof before_, &before_);
        int core = -1;
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &before_)) core = c;
        }
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(core, &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        const pid_t parent = ::getpid();
        for (int i = 0; i < loops; ++i) {
            const pid_t child = ::fork();
            if (child == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (::getppid() != parent) ::_exit(0);
                ::sched_setaffinity(0, sizeof one, &one);
                for (;;) {
                    for (std::size_t at = 0; at < sizeof buffer; at += 64) buffer[at] = static_cast<unsigned char>(buffer[at] + 1);
                }
            }
            if (child > 0) children_.push_back(child);
        }
    }
    ~BusyCore() {
        for (const pid_t child : children_) ::kill(child, SIGKILL);
        for (const pid_t child : children_) ::waitpid(child, nullptr, 0);
        pthread_setaffinity_np(pthread_self(), sizeof before_, &before_);
    }
    BusyCore(const BusyCore&) = delete;
    BusyCore& operator=(const BusyCore&) = delete;
    std::size_t loops() const { return children_.size(); }

private:
    static inline volatile unsigned char buffer[32 << 20];
    cpu_set_t before_;
    std::vector<pid_t> children_;
};

// Work over the text a number of passes, linear in its length; but for each "[" it looks over the
// whole text before it, as a naive bracket matcher does, so a run of openers costs their number
// squared.
volatile std::uint64_t sink = 0;
void matchBrackets(std::string_view text) {
    std::uint64_t sum = 0;
    for (int pass = 0; pass < 4; ++pass) {
        for (const char c : text) sum = sum * 31 + static_cast<unsigned char>(c);
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '[') continue;
        for (std::size_t j = 0; j < i; ++j) sum += text[j] == '[';
    }
    sink = sink + sum;
}

// Ordinary inputs: words of letters, of sizes from a few hundred bytes to tens of kilobytes.
std::vector<std::string> ordinaryInputs(int count) {
    std::vector<std::string> inputs;
    unsigned state = 20261216;
    auto next = [&] {
        state = state * 1103515245u + 12345u;
        return state >> 8;
    };
    for (int i = 0; i < count; ++i) {
        const std::size_t size = 300 + next() % (12 * 1024);
        std::string text;
        while (text.size() < size) text += (next() % 6 == 0) ? ' ' : static_cast<char>('a' + next() % 26);
        inputs.push_back(std::move(text));
    }
    return inputs;
}

std::string describe(const std::optional<CostBudget::Finding>& found) {
    return found ? found->property + ": " + found->detail : "nothing";
}

// Smaller floors than the targets' so that the larger ordinary inputs (a millisecond or two each)
// are judged, and a growth check from 2 KiB.
CostBudget::Limits testLimits() {
    CostBudget::Limits limits;
    limits.floorSeconds = 0.0005;
    limits.floorInstructions = 1e6;
    limits.growthFloorSeconds = 0.0005;
    limits.growthFloorInstructions = 1e6;
    limits.growthMinBytes = 1024;
    limits.growthCopies = 4;
    return limits;
}

TEST(CostBudget, OnACoreFullOfBusyLoopsOnlyWorkThatGrowsFasterIsFound) {
    CostBudget budget(testLimits());
    RecordProperty("measure", budget.unit() == CostMeter::Unit::instructions ? "instructions" : "CPU time");
    const std::vector<std::string> inputs = ordinaryInputs(70);
    // The first ones alone, the others beside three busy loops on the same core.
    for (std::size_t i = 0; i < 30; ++i) ASSERT_EQ(describe(budget.check("matching", inputs[i], matchBrackets)), "nothing");
    BusyCore busy(3);
    ASSERT_EQ(busy.loops(), 3u);
    for (std::size_t i = 30; i < inputs.size(); ++i) {
        EXPECT_EQ(describe(budget.check("matching", inputs[i], matchBrackets)), "nothing") << "input " << i;
        EXPECT_EQ(describe(budget.checkGrowth("matching", inputs[i], matchBrackets)), "nothing") << "input " << i;
    }
    const std::optional<CostBudget::Finding> openers = budget.check("matching", std::string(4000, '['), matchBrackets);
    ASSERT_TRUE(openers);
    EXPECT_EQ(openers->property, "matching: cost grows faster than the input");
    const std::optional<CostBudget::Finding> growing = budget.checkGrowth("matching", std::string(1024, '['), matchBrackets);
    ASSERT_TRUE(growing);
    EXPECT_EQ(growing->property, "matching: cost per byte grows with the input's size");
}

// A machine whose load comes and goes, by hand: the work moves a clock by what it costs times the
// load of the moment, which is nothing for the first inputs and then 25 times that every other
// stretch of seven runs. Judged by time alone against the inputs before it, an ordinary input in
// a loaded stretch is over budget however often it is run again; beside an input judged before
// it, in the same stretch, it is not.
TEST(CostBudget, ALoadThatComesAndGoesMakesNoFinding) {
    double clock = 0;
    int runs = 0;
    auto load = [&] { return runs < 150 ? 1.0 : ((runs / 7) % 2 == 0 ? 25.0 : 1.0); };
    auto work = [&](std::string_view text) {
        double openers = 0;
        for (const char c : text) openers += c == '[';
        clock += (1e-4 + 1e-7 * static_cast<double>(text.size()) + 1e-9 * openers * openers) * load();
        ++runs;
    };
    CostBudget::Limits limits;
    limits.floorSeconds = 0.001;
    limits.growthFloorSeconds = 0.001;
    CostBudget budget(limits, [&] { return clock; });
    ASSERT_EQ(budget.unit(), CostMeter::Unit::seconds);
    const std::vector<std::string> inputs = ordinaryInputs(300);
    int found = 0;
    for (const std::string& input : inputs) {
        const std::optional<CostBudget::Finding> finding = budget.check("working", input, work);
        const std::optional<CostBudget::Finding> growth = budget.checkGrowth("working", input, work);
        if (finding || growth) {
            ++found;
            ADD_FAILURE() << "run " << runs << ": " << describe(finding ? finding : growth);
        }
    }
    EXPECT_EQ(found, 0);
    EXPECT_GT(runs, 300);
    // Openers cost their number squared, at rest and loaded alike.
    for (const int at : {0, 7}) {
        runs = 150 + 14 * 10 + at;  // the start of a stretch at rest, then of a loaded one
        const std::optional<CostBudget::Finding> openers = budget.check("working", std::string(10000, '['), work);
        ASSERT_TRUE(openers) << "load " << load();
        EXPECT_EQ(openers->property, "working: cost grows faster than the input");
        runs = 150 + 14 * 20 + at;
        const std::optional<CostBudget::Finding> growing = budget.checkGrowth("working", std::string(16384, '['), work);
        ASSERT_TRUE(growing) << "load " << load();
        EXPECT_EQ(growing->property, "working: cost per byte grows with the input's size");
    }
}

// Where the machine counts instructions, the same work counts about the same beside busy loops.
TEST(CostBudget, CountedInstructionsDoNotMoveWithTheLoad) {
    CostMeter meter;
    if (meter.unit() != CostMeter::Unit::instructions) GTEST_SKIP() << "this machine has no instruction counter for a thread";
    const std::string text = ordinaryInputs(1).front();
    auto count = [&] { return meter.measure([&] { matchBrackets(text); }); };
    const double alone = count();
    BusyCore busy(3);
    const double loaded = count();
    EXPECT_NEAR(loaded / alone, 1.0, 0.05);
}

}  // namespace cost_budget_test
