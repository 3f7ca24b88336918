#pragma once
// A loopback port for a test's server to listen on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace welmora::testing {

// A loopback port nothing listens on right now: the system's choice for a socket bound to port 0
// (another process may take it before it is used).
inline int freeLoopbackPort() {
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) throw std::runtime_error("no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t size = sizeof(address);
    if (::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ::close(sock);
        throw std::runtime_error("could not find a free port");
    }
    ::close(sock);
    return ntohs(address.sin_port);
}

}  // namespace welmora::testing
