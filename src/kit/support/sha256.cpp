/*
 * Computes SHA-256 digests with OpenSSL's one-shot EVP_Digest and renders them as hexadecimal
 * through the hex helper.
 */
#include "kit/support/sha256.hpp"

#include "kit/support/error.hpp"
#include "kit/support/hex.hpp"

#include <openssl/evp.h>

namespace welmora {

std::array<std::uint8_t, 32> sha256(std::string_view data) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    // A failed call or a digest of unexpected length throws instead of returning the zero-filled
    // array.
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        throw Error("SHA-256 is not available");
    }
    return digest;
}

std::string sha256Hex(std::string_view data) { return hex::encode(sha256(data)); }

}  // namespace welmora
