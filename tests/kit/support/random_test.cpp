/*
 * Checks the secure random byte source and the UUID type. random() must give version-4 UUIDs.
 * string() must write 36 upper-case characters. parse() must accept only the hyphenated 8-4-4-4-12
 * form, in either letter case, and read it back to the same bytes.
 */
#include "kit/support/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

using welmora::UUID;

TEST(SecureRandom, GivesTheBytesAskedFor) {
    EXPECT_TRUE(welmora::secureRandomBytes(0).empty());
    const auto bytes = welmora::secureRandomBytes(64);
    ASSERT_EQ(bytes.size(), 64u);
    // At least one non-zero byte among 64 shows that the buffer was filled.
    EXPECT_TRUE(std::any_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b != 0; }));
    EXPECT_NE(welmora::secureRandomBytes(16), welmora::secureRandomBytes(16));
}

TEST(UUID, RandomIsVersionFourAndReadsBack) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const UUID uuid = UUID::random();
        // The high nibble of byte 6 holds the version (4), and the top two bits of byte 8 hold the
        // variant (binary 10).
        EXPECT_EQ(uuid.bytes[6] >> 4, 4);
        EXPECT_EQ(uuid.bytes[8] & 0xC0, 0x80);
        const std::string text = uuid.string();
        ASSERT_EQ(text.size(), 36u);
        // Index 14 is the first digit of the third group, where the version nibble is written.
        EXPECT_EQ(text[14], '4');
        EXPECT_TRUE(std::none_of(text.begin(), text.end(), [](char c) { return c >= 'a' && c <= 'z'; })) << text;
        EXPECT_EQ(UUID::parse(text), uuid);
        seen.insert(text);
    }
    // All 64 strings must differ from one another.
    EXPECT_EQ(seen.size(), 64u);
}

TEST(UUID, ParsesEitherCaseAndWritesUpperCase) {
    const std::string canonical = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    for (const char* text : {"E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "e621e1f8-c36c-495a-93fc-0c247a3e6e5f",
                             "e621E1f8-C36c-495a-93FC-0c247A3E6e5F"}) {
        // Mixed case parses to the same bytes, which string() then writes in upper case only.
        auto uuid = UUID::parse(text);
        ASSERT_TRUE(uuid.has_value()) << text;
        EXPECT_EQ(uuid->string(), canonical);
    }
    // Bytes are read left to right, two hex digits each: "E6" is byte 0 and the final "5F" is byte
    // 15.
    EXPECT_EQ(UUID::parse(canonical)->bytes[0], 0xE6);
    EXPECT_EQ(UUID::parse(canonical)->bytes[15], 0x5F);
    EXPECT_EQ(UUID{}.string(), "00000000-0000-0000-0000-000000000000");
}

TEST(UUID, RefusesEveryOtherForm) {
    // Every form except exactly 32 hex digits with hyphens after the 8th, 12th, 16th and 20th is
    // rejected, including surrounding spaces and braces.
    for (const char* text : {
             "",
             "E621E1F8-C36C-495A-93FC-0C247A3E6E5",     // one digit short
             "E621E1F8-C36C-495A-93FC-0C247A3E6E5F0",   // one digit long
             "{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}",  // braces
             " E621E1F8-C36C-495A-93FC-0C247A3E6E5",    // leading space
             "E621E1F8-C36C-495A-93FC-0C247A3E6E5 ",    // trailing space
             "E621E1F8C-36C-495A-93FC-0C247A3E6E5F",    // hyphen moved
             "E621E1F8-C36C-495A-93FC+0C247A3E6E5F",    // not a hyphen
             "E621E1F8-C36C-495A-93FC-0C247A3E6E5G",    // not a hex digit
             "E621E1F8C36C495A93FC0C247A3E6E5F",        // no hyphens
             "E621E1F8-C36C-495A-93FC-0C247A3E6E-F",    // hyphen in a digit group
         }) {
        EXPECT_FALSE(UUID::parse(text).has_value()) << '"' << text << '"';
    }
}
