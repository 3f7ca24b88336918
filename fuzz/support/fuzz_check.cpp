/*
 * Formats bytes for failure messages and reports a broken property on stderr before aborting the
 * process.
 */
#include "support/fuzz_check.hpp"

#include <cstdio>
#include <cstdlib>

namespace welmora::fuzz {

std::string excerpt(std::string_view bytes, std::size_t limit) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c >= 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    // The full size is noted only when the excerpt was cut short.
    if (bytes.size() > limit) out += " (" + std::to_string(bytes.size()) + " bytes in all)";
    return out;
}

void fail(std::string_view property, std::string_view detail) {
    std::fprintf(stderr, "\nfuzz property failed: %.*s\n", static_cast<int>(property.size()), property.data());
    if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
    // Abort ends the process without a normal exit, so the message is flushed first.
    std::fflush(stderr);
    std::abort();
}

}  // namespace welmora::fuzz
