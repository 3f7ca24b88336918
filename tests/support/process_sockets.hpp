#pragma once
// The TCP sockets a running process holds, read from /proc: what it listens on, the connections
// it has taken and how much of what its clients sent it has not read yet. Lets a test wait for
// what a server has done with its connections instead of for a while.
#include <cstdint>
#include <vector>

namespace welmora::testing {

struct ProcessSocket {
    int localPort = 0;
    bool listening = false;
    bool connected = false;            // an established connection
    std::uint64_t unreadBytes = 0;     // received and not read yet; for a listener, connections not taken
};

// The IPv4 and IPv6 TCP sockets that process `pid` holds open (none once it has ended).
std::vector<ProcessSocket> tcpSocketsOf(int pid);

}  // namespace welmora::testing
