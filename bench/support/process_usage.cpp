/*
 * Reads a process's CPU time and memory from its /proc text files, and resets its peak resident
 * memory by writing to clear_refs.
 */
#include "support/process_usage.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace welmora {

double processCPUSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command's name, which is in parentheses and may hold spaces.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return 0.0;
    // Skipping ") " makes the first field read the state, field 3, so counting from 3 puts utime
    // and stime at 14 and 15.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::atof(field.c_str());  // utime, stime
    }
    // Ticks over ticks per second: 250 ticks at 100 per second give 2.5 s.
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double processMegabytes(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        // The value is in kB after the colon and spaces: "VmHWM:  204800 kB" gives 200 MB.
        if (line.starts_with(field + ":")) return std::atof(line.c_str() + field.size() + 1) / 1024.0;
    }
    std::fprintf(stderr, "no %s for process %d\n", field.c_str(), static_cast<int>(pid));
    std::exit(1);
}

void resetProcessPeak(pid_t pid) {
    std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
    // Writing 5 is the kernel's request to reset the peak resident size.
    out << "5";
    if (!out) {
        std::fprintf(stderr, "cannot reset the peak memory of process %d\n", static_cast<int>(pid));
        std::exit(1);
    }
}

}  // namespace welmora
