/*
 * Checks base64Encode against expected text in both the standard and the URL-safe alphabets, then
 * checks that base64Decode takes padded and unpadded standard text and answers nullopt for
 * anything else. The URL-safe output in these cases has no '=' padding. The last step round-trips
 * every byte value.
 */
#include "kit/support/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using welmora::Base64Alphabet;
using welmora::base64Encode;

TEST(Base64, EncodesInBothAlphabets) {
    struct Case {
        std::string bytes;
        std::string standard;
        std::string urlSafe;
    };
    const std::vector<Case> cases = {
        // The test vectors of RFC 4648: every length of the last group.
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        // The two letters the alphabets differ in, and bytes that are no text.
        {"\xfb\xff\xbf", "+/+/", "-_-_"},
        {std::string("\0\xff", 2), "AP8=", "AP8"},
        {"x-access-token:t", "eC8cW0Kgs9JpgZ8lDS79fV==", "eC7aQ2Zxm4OpxI0rMV56rQ"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base64Encode(c.bytes), c.standard) << c.standard;
        // Each URL-safe expectation is the standard text with '+' and '/' swapped for '-' and '_'
        // and the trailing '=' dropped, so "Zm9vYg==" becomes "Zm9vYg".
        EXPECT_EQ(base64Encode(c.bytes, Base64Alphabet::urlSafe), c.urlSafe) << c.standard;
    }
}

TEST(Base64, DecodesPaddedAndUnpaddedTextAndRefusesTheRest) {
    using welmora::base64Decode;
    struct Case {
        std::string text;
        std::optional<std::string> bytes;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"Zg==", "f"},
        {"Zg", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYmFy", "foobar"},
        {"+/+/", "\xfb\xff\xbf"},
        {"AP8=", std::string("\0\xff", 2)},
        {"Z", std::nullopt},          // no whole byte
        {"Zm9v\n", std::nullopt},     // white space
        {"-_-_", std::nullopt},       // the other alphabet
        {"Zg=a", std::nullopt},       // padding inside
        {"Zm9=v", std::nullopt},
        {"====", std::nullopt},
    };
    // The decoder is called with no alphabet and takes only the standard letters, so "-_-_" is
    // refused.
    for (const Case& c : cases) EXPECT_EQ(base64Decode(c.text), c.bytes) << c.text;
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    // The 256 bytes make 85 whole groups of three plus one byte left over, so the encoded text
    // ends in "==" and the decoder must accept that padding.
    EXPECT_EQ(base64Decode(base64Encode(all)), all);
}
