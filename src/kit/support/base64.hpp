#pragma once
// Base64 encoding (RFC 4648), through OpenSSL's encoder.
#include <optional>
#include <string>
#include <string_view>

namespace welmora {

enum class Base64Alphabet {
    standard,  // "+" and "/", padded with "=" to a multiple of four characters
    urlSafe,   // "-" and "_" for "+" and "/", and no "=" padding (safe in a URL or a file name)
};

// The Base64 text of `bytes` in `alphabet`.
std::string base64Encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::standard);

// The bytes of a Base64 text in the standard alphabet, padded or not; nothing when it holds any
// other character (white space included) or cannot be a whole encoding.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace welmora
