/*
 * Builds socket addresses from literal text and checks how isPublicAddress and
 * isLocalNetworkAddress classify them. It also checks how literalAddress reads a host string as an
 * IPv4 or IPv6 address. Some addresses fall in neither class, such as the unspecified, shared,
 * multicast and broadcast ones.
 */
#include "kit/support_http/address_policy.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string_view>

TEST(AddressPolicy, PublicAndLocalNetworkAddressRanges) {
    struct Case {
        const char* address;
        bool isPublic;
        bool isLocalNetwork;  // this machine or a private network
    };
    const Case cases[] = {
        {"93.184.216.34", true, false},     {"8.8.8.8", true, false},          {"2606:4700::1111", true, false},
        {"127.0.0.1", false, true},         {"127.255.0.9", false, true},      {"0.0.0.0", false, false},
        {"10.1.2.3", false, true},          {"172.16.0.1", false, true},       {"172.31.255.255", false, true},
        {"172.32.0.1", true, false},        {"192.168.1.1", false, true},      {"169.254.169.254", false, true},
        {"100.64.0.1", false, false},       {"224.0.0.1", false, false},       {"255.255.255.255", false, false},
        {"192.169.0.1", true, false},       {"11.0.0.1", true, false},         {"203.0.113.7", true, false},
        {"::", false, false},               {"::1", false, true},              {"fe80::1", false, true},
        {"febf::1", false, true},           {"fec0::1", false, false},         {"fc00::1", false, true},
        {"fd12:3456::1", false, true},      {"fe00::1", true, false},          {"ff02::1", false, false},
        {"::ffff:127.0.0.1", false, true},  {"::ffff:10.0.0.1", false, true},  {"::ffff:8.8.8.8", true, false},
        {"64:ff9b::a9fe:a9fe", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        sockaddr_storage storage{};
        // A colon marks IPv6. storage is zeroed, so the port and every unset field are 0.
        if (std::string_view(c.address).find(':') != std::string_view::npos) {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
            v6->sin6_family = AF_INET6;
            ASSERT_EQ(inet_pton(AF_INET6, c.address, &v6->sin6_addr), 1);
        } else {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
            v4->sin_family = AF_INET;
            ASSERT_EQ(inet_pton(AF_INET, c.address, &v4->sin_addr), 1);
        }
        EXPECT_EQ(welmora::http::isPublicAddress(reinterpret_cast<sockaddr*>(&storage)), c.isPublic);
        EXPECT_EQ(welmora::http::isLocalNetworkAddress(reinterpret_cast<sockaddr*>(&storage)), c.isLocalNetwork);
    }
}

TEST(AddressPolicy, LiteralAddressesAreReadWithOrWithoutBracketsAndNamesAreNot) {
    struct Case {
        const char* host;
        int family;  // 0: not a literal address
    };
    const Case cases[] = {
        {"192.168.1.50", AF_INET}, {"[fd00::5]", AF_INET6}, {"fd00::5", AF_INET6}, {"[::ffff:10.0.0.1]", AF_INET6},
        {"gpu-box.lan", 0},        {"", 0},                 {"[]", 0},             {"127.1", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        auto literal = welmora::http::literalAddress(c.host);
        // A missing result reads as family 0. The shorthand "127.1" and bare brackets are not
        // accepted as literals.
        EXPECT_EQ(literal ? literal->ss_family : 0, c.family);
    }
    auto v6 = welmora::http::literalAddress("[fd00::5]");
    ASSERT_TRUE(v6);
    // The bracketed form yields an address the policy functions can judge directly.
    EXPECT_TRUE(welmora::http::isLocalNetworkAddress(reinterpret_cast<const sockaddr*>(&*v6)));
}
