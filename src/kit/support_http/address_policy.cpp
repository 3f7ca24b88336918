/*
 * Decides whether a host may be contacted by resolving it and classifying each address it yields.
 * judgeAddress copies a generic socket address into the structure of its family and hands the raw
 * address to a family-specific rule; the public rules list the excluded ranges, the local-network
 * rules list the few allowed ones. refusalOfHost runs the requested rule sets over every resolved
 * address and turns the first breach into a message; the other functions supply literal parsing,
 * lookup and wording.
 */
#include "kit/support_http/address_policy.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

namespace welmora::http {

namespace {

bool inIPv4Range(std::uint32_t a, std::uint32_t net, int bits) {  // host byte order
    std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (a & mask) == net;
}

// Reads the four bytes from `at` as a big-endian IPv4 address, giving it in host byte order.
std::uint32_t embeddedIPv4(const unsigned char* b, int at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           std::uint32_t{b[at + 3]};
}

const unsigned char kZero[16] = {};
const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isPublicIPv4(std::uint32_t a) {  // host byte order
    auto in = [a](std::uint32_t net, int bits) { return inIPv4Range(a, net, bits); };
    return !(in(0x00000000, 8)        // "this" network, unspecified
             || in(0x0A000000, 8)     // 10/8 private
             || in(0x64400000, 10)    // 100.64/10 shared (carrier-grade NAT)
             || in(0x7F000000, 8)     // loopback
             || in(0xA9FE0000, 16)    // link-local
             || in(0xAC100000, 12)    // 172.16/12 private
             || in(0xC0000000, 24)    // 192.0.0/24 protocol assignments
             || in(0xC0A80000, 16)    // 192.168/16 private
             || in(0xC6120000, 15)    // 198.18/15 benchmarking
             || in(0xE0000000, 4)     // multicast
             || in(0xF0000000, 4));   // reserved and broadcast
}

bool isPublicIPv6(const unsigned char* b) {
    if (std::memcmp(b, kZero, 16) == 0) return false;                             // ::
    if (std::memcmp(b, kZero, 15) == 0 && b[15] == 1) return false;               // ::1
    if (std::memcmp(b, kMappedPrefix, 12) == 0) return isPublicIPv4(embeddedIPv4(b, 12));  // ::ffff:a.b.c.d
    if (std::memcmp(b, kZero, 12) == 0) return isPublicIPv4(embeddedIPv4(b, 12));          // ::a.b.c.d
    static const unsigned char nat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
    if (std::memcmp(b, nat64, 12) == 0) return isPublicIPv4(embeddedIPv4(b, 12));          // 64:ff9b::/96
    // Masking the lowest bit of the first byte matches both the fc and fd prefixes.
    if ((b[0] & 0xfe) == 0xfc) return false;                                  // fc00::/7 unique local
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;                  // fe80::/10 link-local
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return false;                  // fec0::/10 site-local
    if (b[0] == 0xff) return false;                                           // multicast
    return true;
}

bool isLocalNetworkIPv4(std::uint32_t a) {  // host byte order
    return inIPv4Range(a, 0x7F000000, 8)      // loopback
           || inIPv4Range(a, 0x0A000000, 8)   // 10/8 private
           || inIPv4Range(a, 0xAC100000, 12)  // 172.16/12 private
           || inIPv4Range(a, 0xC0A80000, 16)  // 192.168/16 private
           || inIPv4Range(a, 0xA9FE0000, 16); // link-local
}

bool isLocalNetworkIPv6(const unsigned char* b) {
    if (std::memcmp(b, kZero, 15) == 0 && b[15] == 1) return true;                              // ::1
    if (std::memcmp(b, kMappedPrefix, 12) == 0) return isLocalNetworkIPv4(embeddedIPv4(b, 12));  // ::ffff:a.b.c.d
    if ((b[0] & 0xfe) == 0xfc) return true;                                                      // fc00::/7 unique local
    return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;                                                // fe80::/10 link-local
}

// Copies into a zeroed structure of the address's family, so `address` must point at a whole
// sockaddr_in or sockaddr_in6; a null pointer and every other family are judged false, so neither
// rule admits them.
template <typename V4, typename V6>
bool judgeAddress(const sockaddr* address, V4 v4Rule, V6 v6Rule) {
    if (!address) return false;
    if (address->sa_family == AF_INET) {
        sockaddr_in v4{};
        std::memcpy(&v4, address, sizeof v4);
        return v4Rule(ntohl(v4.sin_addr.s_addr));
    }
    if (address->sa_family == AF_INET6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, address, sizeof v6);
        return v6Rule(v6.sin6_addr.s6_addr);
    }
    return false;
}

}  // namespace

// Strips the brackets only when both are present: "[fd00::5]" gives "fd00::5", while "[fd00::5" is
// returned unchanged.
std::string withoutBrackets(std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host;
}

std::vector<sockaddr_storage> resolveHost(const std::string& host) {
    std::vector<sockaddr_storage> out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    // An empty host gives no addresses without a lookup; the name is passed without brackets, as
    // getaddrinfo takes an IPv6 literal bare.
    if (host.empty() || getaddrinfo(withoutBrackets(host).c_str(), nullptr, &hints, &results) != 0) return out;
    for (addrinfo* a = results; a != nullptr; a = a->ai_next) {
        // An entry too large for the storage is skipped rather than cut short.
        if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        sockaddr_storage storage{};
        std::memcpy(&storage, a->ai_addr, a->ai_addrlen);
        out.push_back(storage);
    }
    freeaddrinfo(results);
    return out;
}

std::optional<sockaddr_storage> literalAddress(const std::string& host) {
    const std::string bare = withoutBrackets(host);
    sockaddr_storage storage{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    if (inet_pton(AF_INET, bare.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        return storage;
    }
    // Clears whatever the failed IPv4 attempt may have written before the IPv6 attempt; the port
    // stays zero in both cases.
    storage = {};
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET6, bare.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        return storage;
    }
    return std::nullopt;
}

bool isPublicAddress(const sockaddr* address) { return judgeAddress(address, isPublicIPv4, isPublicIPv6); }

bool isLocalNetworkAddress(const sockaddr* address) {
    return judgeAddress(address, isLocalNetworkIPv4, isLocalNetworkIPv6);
}

std::string describeHost(const std::string& host) { return host.empty() ? std::string("the server") : host; }

std::string notPublicRefusal(const std::string& host) {
    return "The address of " + describeHost(host) + " is not a public internet address, so it was not contacted.";
}

std::string notLocalNetworkRefusal(const std::string& host) {
    return "The address of " + describeHost(host) +
           " is not on this machine or a private network, so it was not contacted over plain http.";
}

// One address that breaks a rule refuses the whole host, so a name resolving to both a public and
// a private address fails under publicAddressesOnly; a host that does not resolve is refused too.
// `addresses` is overwritten before any check, so on refusal it still holds what was resolved.
std::optional<std::string> refusalOfHost(const std::string& host, AddressRules rules,
                                         std::vector<sockaddr_storage>& addresses) {
    addresses = resolveHost(host);
    if (addresses.empty()) return "The server " + describeHost(host) + " could not be found.";
    for (const auto& address : addresses) {
        const auto* peer = reinterpret_cast<const sockaddr*>(&address);
        if (rules.publicAddressesOnly && !isPublicAddress(peer)) return notPublicRefusal(host);
        if (rules.localNetworkOnly && !isLocalNetworkAddress(peer)) return notLocalNetworkRefusal(host);
    }
    return std::nullopt;
}

}  // namespace welmora::http
