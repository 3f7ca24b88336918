#include "kit/support/base64.hpp"

#include <openssl/evp.h>

#include <climits>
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

}  // namespace welmora
