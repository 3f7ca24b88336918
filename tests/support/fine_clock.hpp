#pragma once
// The tests' files are on a file system that stamps them from the kernel's clock, whose ticks are
// a few milliseconds. Welmora trusts a file's stamp only two seconds after its last change
// (FileStamp::settleNanoseconds), for any file system's sake; a test that lets the clock tick past
// its writes (letTheClockTick) shortens that to what this file system needs while it lives, so
// that its steps need not wait two seconds each.
#include "kit/vault/file_stamp.hpp"

#include <chrono>
#include <thread>

namespace welmora::testing {

struct FineClock {
    FileStamp::SettleTimeForTests settle{std::chrono::milliseconds(10)};
};

// Waits long enough that the files written before are settled under a FineClock.
inline void letTheClockTick() { std::this_thread::sleep_for(std::chrono::milliseconds(25)); }

}  // namespace welmora::testing
