/*
 * Escapes compact JSON text so it can sit inside an HTML script element.
 */
#include "kit/support/json_script.hpp"

namespace welmora {

std::string jsonForScript(const nlohmann::json& value) {
    std::string text;
    try {
        // The strict handler throws on text that is not valid UTF-8, which the catch turns into
        // "null".
        text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        return "null";
    }
    std::string out;
    // Reserves one sixteenth extra for the six-byte escapes.
    out.reserve(text.size() + text.size() / 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        switch (c) {
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        // Only E2 80 A8 and E2 80 A9 are replaced; any other sequence starting with E2 is copied
        // byte by byte.
        case '\xE2':
            // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8.
            if (i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
                out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
                i += 2;
            } else {
                out += c;
            }
            break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace welmora
