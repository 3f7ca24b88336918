/*
 * Reads the first line of /proc/loadavg after leading whitespace; an unreadable file leaves it
 * empty.
 */
#include "support/machine_load.hpp"

#include <fstream>

namespace welmora {

std::string loadAverage() {
    std::string load;
    std::getline(std::ifstream("/proc/loadavg") >> std::ws, load);
    return load;
}

}  // namespace welmora
