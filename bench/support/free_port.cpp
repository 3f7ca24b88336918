/*
 * Finds a loopback TCP port by binding a socket to port 0, reading back the port the system
 * picked, and then closing the socket.
 */
#include "support/free_port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace welmora {

int freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // Short-circuiting skips bind and getsockname once an earlier step fails, so found is true
    // only when all three succeed.
    const bool found = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
    if (fd >= 0) ::close(fd);
    if (!found) {
        std::fprintf(stderr, "no free loopback port\n");
        std::exit(1);
    }
    return ntohs(address.sin_port);
}

}  // namespace welmora
