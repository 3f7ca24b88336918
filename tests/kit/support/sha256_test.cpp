/*
 * Checks sha256Hex against two known digests, and that arbitrary bytes, NUL and 0xFF included,
 * give 64 hex characters.
 */
#include "kit/support/sha256.hpp"

#include <gtest/gtest.h>

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(welmora::sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(welmora::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(welmora::sha256Hex(std::string("\0\xff", 2)).size(), 64u);
}
