#pragma once
// Secure random bytes and random identifiers. The system's cryptographic source (OpenSSL's
// RAND_bytes) is the only source; when it fails the process stops rather than hand out
// predictable bytes (a key of zeros, an identifier anyone can guess).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace welmora {

// `count` bytes from the cryptographic source; aborts the process when the source fails.
std::vector<unsigned char> secureRandomBytes(std::size_t count);

// A 128-bit identifier (RFC 4122 version 4 when made by random()).
struct UUID {
    std::array<std::uint8_t, 16> bytes{};

    static UUID random();
    // The 36-character form 8-4-4-4-12 of hexadecimal digits in either letter case; nothing for
    // anything else (no braces, no spaces, no other length).
    static std::optional<UUID> parse(std::string_view text);
    // Upper-case hexadecimal with hyphens: "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
    std::string string() const;

    friend bool operator==(const UUID&, const UUID&) = default;
};

}  // namespace welmora
