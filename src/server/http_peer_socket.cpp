#include "server/http_peer_socket.hpp"

#include "kit/support/file_descriptor.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace welmora {

namespace {

// One end of a connection as the kernel's socket table names it.
struct Endpoint {
    int family = AF_UNSPEC;
    __be32 address[4] = {};
    __be16 port = 0;
    bool loopback = false;
};

// `address` as an endpoint; an IPv4 address mapped into IPv6 is taken as the IPv4 one, which is
// how the client's own socket holds it.
bool endpointOf(const sockaddr_storage& address, Endpoint& out) {
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        out.family = AF_INET;
        out.address[0] = v4.sin_addr.s_addr;
        out.port = v4.sin_port;
        out.loopback = (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
        return true;
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        out.port = v6.sin6_port;
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            out.family = AF_INET;
            std::memcpy(&out.address[0], v6.sin6_addr.s6_addr + 12, 4);
            out.loopback = v6.sin6_addr.s6_addr[12] == 127;
            return true;
        }
        out.family = AF_INET6;
        std::memcpy(out.address, v6.sin6_addr.s6_addr, 16);
        out.loopback = IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
        return true;
    }
    return false;
}

// Looks the client's socket up by its own address and port (our peer's) and ours.
PeerSocket lookUp(const Endpoint& client, const Endpoint& server) {
    FileDescriptor diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag) return PeerSocket::unknown;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = static_cast<__u8>(client.family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = client.port;
    message.request.id.idiag_dport = server.port;
    std::memcpy(message.request.id.idiag_src, client.address, sizeof client.address);
    std::memcpy(message.request.id.idiag_dst, server.address, sizeof server.address);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag.get(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof message)) {
        return PeerSocket::unknown;
    }
    // The kernel answers a lookup of one socket as it takes the request, so the answer is there.
    alignas(nlmsghdr) char reply[8192];
    ssize_t got = -1;
    do {
        got = ::recv(diag.get(), reply, sizeof reply, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got < static_cast<ssize_t>(sizeof(nlmsghdr))) return PeerSocket::unknown;
    const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
    if (!NLMSG_OK(header, static_cast<unsigned>(got))) return PeerSocket::unknown;
    if (header->nlmsg_type == NLMSG_ERROR) {
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return PeerSocket::unknown;
        const auto* error = reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(header));
        // No such socket: on loopback, where the client's socket would be in this table, it is
        // gone; a client elsewhere is never in it.
        return error->error == -ENOENT && client.loopback ? PeerSocket::closed : PeerSocket::unknown;
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return PeerSocket::unknown;
    const auto* found = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    // A listening socket on the client's port is no client.
    if (found->idiag_state == TCP_LISTEN) return PeerSocket::unknown;
    // A socket no process holds has no inode: the client closed it (its end of the connection
    // lives on in the kernel alone, to finish the close).
    return found->idiag_inode != 0 ? PeerSocket::open : PeerSocket::closed;
}

}  // namespace

PeerSocket peerSocketOf(int fd) {
    pollfd ready{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&ready, 1, 0) < 0) return PeerSocket::unknown;
    if ((ready.revents & (POLLERR | POLLHUP)) != 0) return PeerSocket::closed;
    if ((ready.revents & POLLRDHUP) == 0) return PeerSocket::open;
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localSize = sizeof local;
    socklen_t peerSize = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0) return PeerSocket::unknown;
    // A connection reset by now has no peer to name.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) {
        return errno == ENOTCONN ? PeerSocket::closed : PeerSocket::unknown;
    }
    Endpoint client;
    Endpoint server;
    if (!endpointOf(peer, client) || !endpointOf(local, server) || client.family != server.family) return PeerSocket::unknown;
    return lookUp(client, server);
}

}  // namespace welmora
