#pragma once
// The web processes that draw a program's pages: processes named WebKitWebProcess that descend
// from it (through the sandbox's own processes). Tests stop and continue them to hold a page back.
#include "kit/support/files.hpp"

#include <sys/types.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace welmora::testing {

// The web processes below `pid`, oldest first as /proc lists them.
inline std::vector<int> webProcessesUnder(pid_t pid) {
    auto parentOf = [](int child) -> int {
        const std::string stat = welmora::files::tryReadTextFile("/proc/" + std::to_string(child) + "/stat").value_or("");
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 > stat.size()) return 0;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        int parent = 0;
        rest >> state >> parent;
        return parent;
    };
    std::vector<int> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
            continue;
        if (!welmora::files::tryReadTextFile(entry.path() / "comm").value_or("").starts_with("WebKitWebProces")) continue;
        const int candidate = std::stoi(name);
        for (int up = parentOf(candidate), hops = 0; up > 1 && hops < 8; up = parentOf(up), ++hops) {
            if (up == pid) {
                found.push_back(candidate);
                break;
            }
        }
    }
    return found;
}

}  // namespace welmora::testing
