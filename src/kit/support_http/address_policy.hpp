#pragma once
// Which peers a fetch may reach: a host is judged by every address it resolves to, against the
// rules a request asks for (public internet only, or this machine and private networks only).
// The transport applies these rules before it connects and again to each peer it connects to.
#include <sys/socket.h>

#include <optional>
#include <string>
#include <vector>

namespace welmora::http {

// The addresses a host name or literal (an IPv6 literal with or without its brackets) resolves
// to, as the transport judges them; empty when it does not resolve.
std::vector<sockaddr_storage> resolveHost(const std::string& host);

// The address a host is written as ("192.168.1.50", "[fd00::5]" or "fd00::5"), without a
// lookup; nothing for a name.
std::optional<sockaddr_storage> literalAddress(const std::string& host);

// Whether a resolved peer address is a public one: false for loopback, private, shared
// (carrier-grade NAT), link-local, unspecified, multicast and reserved ranges, for IPv4 and
// IPv6 (IPv4-mapped and NAT64 addresses are judged by the IPv4 address they carry).
bool isPublicAddress(const sockaddr* address);

// Whether a resolved peer address is on this machine or a private network: loopback, the
// private ranges of RFC 1918, IPv6 unique local (fc00::/7) and link-local addresses (IPv4-mapped
// addresses are judged by the IPv4 address they carry).
bool isLocalNetworkAddress(const sockaddr* address);

// The rules of one request; with neither set every peer may be reached.
struct AddressRules {
    bool publicAddressesOnly = false;
    bool localNetworkOnly = false;
};

// Why `host` may not be reached under `rules`, judged by every address it resolves to; nothing
// when it may. `addresses` receives what was judged.
std::optional<std::string> refusalOfHost(const std::string& host, AddressRules rules,
                                         std::vector<sockaddr_storage>& addresses);

// How messages name a host: the host itself, or "the server" when it is not known.
std::string describeHost(const std::string& host);

// The refusals of a peer address that breaks a rule, naming `host`.
std::string notPublicRefusal(const std::string& host);
std::string notLocalNetworkRefusal(const std::string& host);

// The host without the brackets of an IPv6 literal.
std::string withoutBrackets(std::string host);

}  // namespace welmora::http
