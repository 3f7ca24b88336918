#pragma once
// What a benchmark's child process (a server, say) has used, as /proc tells it.
#include <sys/types.h>

#include <string>

namespace welmora {

// CPU seconds (user and system) process `pid` has used, in the kernel's 10 ms steps; 0 when it
// cannot be read.
double processCPUSeconds(pid_t pid);

// A memory line of /proc/<pid>/status in MB ("VmRSS", "VmHWM"). Exits the benchmark when the
// line cannot be read.
double processMegabytes(pid_t pid, const std::string& field);

// Sets the process's peak resident memory (VmHWM) back to what it holds now, so that it measures
// from here on. Exits the benchmark when it cannot.
void resetProcessPeak(pid_t pid);

}  // namespace welmora
