#pragma once
// The option most benchmarks take: `--baseline WELMORA`, another build's program (say, the main
// branch's) measured beside this one in the same run.
#include <filesystem>
#include <optional>

namespace welmora {

// Reads `--baseline WELMORA` from a benchmark's arguments, the only option it takes; answers
// nothing when it is not given. Any other argument prints "usage: NAME [--baseline WELMORA]" and
// ends the program with status 2.
std::optional<std::filesystem::path> baselineArgument(int argc, char** argv, const char* name);

}  // namespace welmora
