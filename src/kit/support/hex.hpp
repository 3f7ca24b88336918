#pragma once
// Hexadecimal digits: bytes written as two digits each, and the value a digit stands for. The
// digests, identifiers and escapes Welmora writes and reads in hexadecimal all go through these.
#include <cstdint>
#include <span>
#include <string>

namespace welmora::hex {

enum class Letters { lower, upper };  // 0x2F as "2f" or "2F"

// The digit for the low four bits of `value`.
constexpr char digit(unsigned value, Letters letters = Letters::lower) {
    return (letters == Letters::lower ? "0123456789abcdef" : "0123456789ABCDEF")[value & 0xF];
}

// Appends `byte` as two digits.
inline void append(std::string& out, std::uint8_t byte, Letters letters = Letters::lower) {
    out += digit(byte >> 4, letters);
    out += digit(byte & 0xF, letters);
}

// `bytes` as two digits each: {0x00, 0xAB} -> "00ab".
std::string encode(std::span<const std::uint8_t> bytes, Letters letters = Letters::lower);

// What the digit `c` stands for, in either letter case; -1 when `c` is no hexadecimal digit.
constexpr int value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace welmora::hex
