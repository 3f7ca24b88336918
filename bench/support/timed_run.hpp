#pragma once
// Runs a peer program for a benchmark: its standard output goes to /dev/null, so no reader of a
// pipe slows it down, and only its own run is timed.
#include <filesystem>
#include <string>
#include <vector>

namespace welmora {

// Seconds from start to exit of `program` with `arguments`; negative when it cannot be started
// or exits with a status above `maxStatus`.
double timedRun(const std::filesystem::path& program, const std::vector<std::string>& arguments, int maxStatus = 0);

}  // namespace welmora
