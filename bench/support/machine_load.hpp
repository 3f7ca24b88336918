#pragma once
// The machine's load, printed beside a benchmark's figures: they mean little on a busy machine.
#include <string>

namespace welmora {

// The line of /proc/loadavg ("0.52 0.61 0.70 1/234 5678"), or "" where it cannot be read.
std::string loadAverage();

}  // namespace welmora
