#include "kit/support/base64.hpp"

#include <gtest/gtest.h>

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
        {"x-access-token:t", "eC1hY2Nlc3MtdG9rZW46dA==", "eC1hY2Nlc3MtdG9rZW46dA"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base64Encode(c.bytes), c.standard) << c.standard;
        EXPECT_EQ(base64Encode(c.bytes, Base64Alphabet::urlSafe), c.urlSafe) << c.standard;
    }
}
