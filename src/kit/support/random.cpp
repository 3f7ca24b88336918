/*
 * Fills byte buffers from OpenSSL's RAND_bytes and builds 128-bit identifiers on top of them.
 * UUID::random takes sixteen such bytes and stamps the version and variant bits into them. parse
 * reads the 36-character hyphenated text back into bytes, and string writes bytes out in that same
 * layout with upper-case digits. Because parse and string agree on the layout, string's output
 * parses back to equal bytes.
 */
#include "kit/support/random.hpp"

#include "kit/support/hex.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace welmora {

std::vector<unsigned char> secureRandomBytes(std::size_t count) {
    std::vector<unsigned char> bytes(count);
    std::size_t filled = 0;
    while (filled < count) {
        // RAND_bytes takes an int count; larger requests are filled in pieces.
        const auto piece = static_cast<int>(std::min<std::size_t>(count - filled, INT_MAX));
        // Any result other than 1 counts as failure. The process aborts rather than return a
        // buffer that may still hold the zeros it was created with.
        if (RAND_bytes(bytes.data() + filled, piece) != 1) {
            std::fputs("welmora: the system's secure random source failed; stopping\n", stderr);
            std::abort();
        }
        filled += static_cast<std::size_t>(piece);
    }
    return bytes;
}

UUID UUID::random() {
    UUID uuid;
    // The vector has exactly uuid.bytes.size() entries, so the copy fills all sixteen bytes with
    // none left over.
    const auto bytes = secureRandomBytes(uuid.bytes.size());
    std::copy(bytes.begin(), bytes.end(), uuid.bytes.begin());
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);  // version 4
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return uuid;
}

namespace {

// These are the offsets of the four hyphens in the 8-4-4-4-12 form: one after 8 digits, then one
// after each further group and its hyphen (8+1+4 = 13, 13+5 = 18, 18+5 = 23).
bool isHyphenPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

std::optional<UUID> UUID::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    UUID uuid;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (isHyphenPosition(i)) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        // Hyphens sit at even offsets from the digit groups, so digits always come in pairs.
        const int high = hex::value(text[i]);
        // text[i + 1] is in range because the length check guarantees 36 characters and the last
        // digit pair starts at offset 34.
        const int low = hex::value(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // For example, "9F" gives 9*16 + 15 = 159. The 32 digits fill exactly the sixteen bytes.
        uuid.bytes[byte++] = static_cast<std::uint8_t>(high * 16 + low);
        i += 2;
    }
    return uuid;
}

std::string UUID::string() const {
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Byte indices 4, 6, 8 and 10 start the second through fifth groups (4, 2, 2, 2 and 6
        // bytes), so the hyphens land at character offsets 8, 13, 18 and 23, as parse expects.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        hex::append(text, bytes[i], hex::Letters::upper);
    }
    return text;
}

}  // namespace welmora
