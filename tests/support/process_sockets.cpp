#include "support/process_sockets.hpp"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace welmora::testing {

namespace {

// The inodes of the sockets among a process's open descriptors.
std::set<std::uint64_t> socketInodes(int pid) {
    std::set<std::uint64_t> inodes;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code unreadable;
        const std::string target = std::filesystem::read_symlink(entry.path(), unreadable).string();
        if (!unreadable && target.starts_with("socket:[") && target.ends_with("]"))
            inodes.insert(std::stoull(target.substr(8, target.size() - 9)));
    }
    return inodes;
}

// The rows of one of the process's socket tables (/proc/PID/net/tcp or tcp6) whose inode it
// holds. A row: "sl local_address rem_address st tx_queue:rx_queue tr:when retrnsmt uid timeout
// inode ...", addresses as HEX_ADDRESS:HEX_PORT, the state in hex (01 established, 0A listen).
void readTable(const std::string& path, const std::set<std::uint64_t>& held, std::vector<ProcessSocket>& out) {
    std::ifstream table(path);
    std::string line;
    std::getline(table, line);  // the head
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        std::uint64_t inode = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
        if (!held.contains(inode)) continue;
        ProcessSocket socket;
        socket.localPort = std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16);
        socket.listening = state == "0A";
        socket.connected = state == "01";
        socket.unreadBytes = std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
        out.push_back(socket);
    }
}

}  // namespace

std::vector<ProcessSocket> tcpSocketsOf(int pid) {
    std::vector<ProcessSocket> sockets;
    const std::set<std::uint64_t> held = socketInodes(pid);
    if (held.empty()) return sockets;
    const std::string net = "/proc/" + std::to_string(pid) + "/net/";
    readTable(net + "tcp", held, sockets);
    readTable(net + "tcp6", held, sockets);
    return sockets;
}

}  // namespace welmora::testing
