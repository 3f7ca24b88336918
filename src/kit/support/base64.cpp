#include "kit/support/base64.hpp"

#include <openssl/evp.h>

#include <climits>
#include <cstdint>
#include <cstdlib>

namespace welmora {

std::string base64Encode(std::string_view bytes, Base64Alphabet alphabet) {
    // EVP_EncodeBlock takes an int length: longer input is encoded in pieces of whole
    // three-byte groups, which join into the encoding of the whole.
    static constexpr std::size_t kPiece = 3u * (INT_MAX / 4 - 1);
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t start = 0; start < bytes.size(); start += kPiece) {
        const std::string_view piece = bytes.substr(start, kPiece);
        const std::size_t before = out.size();
        out.resize(before + (piece.size() + 2) / 3 * 4 + 1);  // and the NUL the encoder ends with
        const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + before),
                                            reinterpret_cast<const unsigned char*>(piece.data()), static_cast<int>(piece.size()));
        if (written < 0) std::abort();
        out.resize(before + static_cast<std::size_t>(written));
    }
    if (alphabet == Base64Alphabet::urlSafe) {
        while (!out.empty() && out.back() == '=') out.pop_back();
        for (char& c : out) {
            if (c == '+') c = '-';
            else if (c == '/') c = '_';
        }
    }
    return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
    // Decoded here rather than by OpenSSL's block decoder, which takes white space and reads
    // padding loosely.
    static constexpr auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::size_t length = text.size();
    if (length % 4 == 0 && length >= 4) {
        if (text[length - 1] == '=') --length;
        if (text[length - 1] == '=') --length;
    }
    if (length % 4 == 1) return std::nullopt;  // no whole byte in the last piece
    std::string out;
    out.reserve(length / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int held = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const int v = value(text[i]);
        if (v < 0) return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<char>((bits >> held) & 0xFF));
        }
    }
    return out;
}

}  // namespace welmora
