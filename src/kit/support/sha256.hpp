#pragma once
// SHA-256 digests through OpenSSL.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace welmora {

// The 32-byte digest of `data`.
std::array<std::uint8_t, 32> sha256(std::string_view data);

// The digest as 64 lowercase hexadecimal digits.
std::string sha256Hex(std::string_view data);

}  // namespace welmora
