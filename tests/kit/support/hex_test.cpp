/*
 * Tests the hex helpers: encode turns a byte sequence into two digits per byte, append adds one
 * byte's two digits to an existing string, digit maps a value from 0 to 15 to one character, and
 * value maps a character back to its value or -1. Letters are lowercase unless hex::Letters::upper
 * is passed.
 */
#include "kit/support/hex.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hex = welmora::hex;

// Every byte from 0 to 255 is checked against printf's %02x and %02X, so 256 bytes must give
// exactly 512 characters.
TEST(Hex, WritesEveryByteAsTwoDigitsInEitherCase) {
    std::vector<std::uint8_t> all(256);
    for (unsigned i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    const std::string lower = hex::encode(all);
    const std::string upper = hex::encode(all, hex::Letters::upper);
    ASSERT_EQ(lower.size(), 512u);
    ASSERT_EQ(upper.size(), 512u);
    for (unsigned i = 0; i < 256; ++i) {
        char expected[3];
        std::snprintf(expected, sizeof expected, "%02x", i);
        EXPECT_EQ(lower.substr(i * 2, 2), expected) << i;
        std::snprintf(expected, sizeof expected, "%02X", i);
        EXPECT_EQ(upper.substr(i * 2, 2), expected) << i;
    }
    EXPECT_EQ(hex::encode(std::array<std::uint8_t, 0>{}), "");
    // The leading zero is kept, so 0x0F becomes "0f" and 0x00 becomes "00".
    EXPECT_EQ(hex::encode(std::array<std::uint8_t, 3>{0x00, 0xAB, 0x0F}), "00ab0f");

    // append keeps what is already in the string and can switch case per call, so "%" followed by
    // 0x2F in upper and 0xe9 in lower gives "%2Fe9".
    std::string out = "%";
    hex::append(out, 0x2F, hex::Letters::upper);
    hex::append(out, 0xe9);
    EXPECT_EQ(out, "%2Fe9");
    EXPECT_EQ(hex::digit(0), '0');
    EXPECT_EQ(hex::digit(15), 'f');
    EXPECT_EQ(hex::digit(10, hex::Letters::upper), 'A');
}

TEST(Hex, ReadsADigitOfEitherCaseAndNothingElse) {
    constexpr std::string_view digits = "0123456789abcdef", upper = "0123456789ABCDEF";
    // Every char value is tried, including the negative ones of a signed char, and anything
    // outside the two digit sets, such as 'g', must read as -1.
    for (int c = -128; c < 128; ++c) {
        const char ch = static_cast<char>(c);
        int expected = -1;
        if (digits.find(ch) != std::string_view::npos) expected = static_cast<int>(digits.find(ch));
        if (upper.find(ch) != std::string_view::npos) expected = static_cast<int>(upper.find(ch));
        EXPECT_EQ(hex::value(ch), expected) << c;
    }
    // What is written reads back.
    for (unsigned v = 0; v < 16; ++v) {
        EXPECT_EQ(hex::value(hex::digit(v)), static_cast<int>(v));
        EXPECT_EQ(hex::value(hex::digit(v, hex::Letters::upper)), static_cast<int>(v));
    }
}
