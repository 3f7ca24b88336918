/*
 * Writes a byte span as hexadecimal text, two digits per byte, through the header's append.
 */
#include "kit/support/hex.hpp"

namespace welmora::hex {

std::string encode(std::span<const std::uint8_t> bytes, Letters letters) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) append(out, byte, letters);
    return out;
}

}  // namespace welmora::hex
