/*
 * Picks how a string is written as a YAML key or value so that it loads back as the same string.
 * For values, readsBackPlain builds a one-line document around the text, loads it with YAMLLoader,
 * and keeps the plain form only if the loaded value is that exact string. For keys, writeKey
 * combines a character screen (isSafePlainKey) with resolvePlainScalar instead of loading a
 * document. Whenever the plain form fails, doubleQuoted gives the escaped form, so write and
 * writeKey are the entry points and doubleQuoted is their shared fallback.
 */
#include "kit/markdown/yaml_scalar.hpp"

#include "kit/markdown/yaml_loader.hpp"
#include "kit/support/text.hpp"

#include <cstdio>

namespace welmora::YAMLScalar {

namespace {

// Whether a text written as a key reads back as one plain scalar on that one line: no line
// breaks or control characters, no surrounding blanks, no leading indicator, no ": " or " #".
bool isSafePlainKey(std::string_view s) {
    // A key that is not valid UTF-8 is quoted, and the decoding loop below then only sees
    // well-formed sequences.
    if (!text::isValidUTF8(s)) return false;
    for (std::size_t pos = 0; pos < s.size();) {
        char32_t c = text::decodeUTF8(s, pos);
        // Tab is the only control character allowed; 0x85, 0x2028 and 0x2029 count as line breaks
        // in YAML 1.1, and the byte-order mark would not stay part of the key.
        if ((c < 0x20 && c != '\t') || c == 0x7F || c == 0x85 || c == 0x2028 || c == 0x2029 || c == 0xFEFF) return false;
    }
    // A plain scalar loses its surrounding blanks, so " a" would read back as "a".
    if (s.front() == ' ' || s.front() == '\t' || s.back() == ' ' || s.back() == '\t') return false;
    static constexpr std::string_view indicators = ",[]{}#&*!|>'\"%@`";
    if (indicators.find(s.front()) != std::string_view::npos) return false;
    // These three only act as indicators when followed by a blank or the end, so "-x" stays plain
    // while "-" and "- x" are quoted.
    if ((s.front() == '-' || s.front() == '?' || s.front() == ':') &&
        (s.size() == 1 || s[1] == ' ' || s[1] == '\t')) {
        return false;
    }
    // A trailing colon would merge with the key's own separator: "a:" would be written "a:: v".
    if (s.back() == ':') return false;
    // "---" or "..." and a blank at a line's start mark a document's start or end, not a key.
    if ((text::startsWith(s, "---") || text::startsWith(s, "...")) && (s.size() == 3 || s[3] == ' ' || s[3] == '\t'))
        return false;
    // Scans each adjacent pair: "a: b" fails at i = 1 because it would split into a key and a
    // value, and "a #b" fails because " #" starts a comment.
    for (std::size_t i = 0; i + 1 < s.size(); ++i) {
        if (s[i] == ':' && (s[i + 1] == ' ' || s[i + 1] == '\t')) return false;
        if ((s[i] == ' ' || s[i] == '\t') && s[i + 1] == '#') return false;
    }
    return true;
}

}  // namespace

// The loader itself decides here, so plain values follow exactly the resolution rules that reading
// uses.
bool readsBackPlain(std::string_view text, Context context) {
    // An empty text would load as null, and a line break cannot stay inside a one-line value.
    if (text.empty() || text.find_first_of("\r\n") != std::string_view::npos) return false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t c = text::decodeUTF8(text, pos);
        if (c == 0x85 || c == 0x2028 || c == 0x2029) return false;  // line breaks YAML 1.1 knows too
    }
    // In a flow list the text sits between brackets, so ",", "]" or "{" in it are tested where
    // they will really stand.
    const std::string document = context == Context::flowList ? "k: [" + std::string(text) + "]\n"
                                                              : "k: " + std::string(text) + "\n";
    try {
        auto map = YAMLLoader::loadStringKeyedMap(document);
        // Anything other than the single key "k" means the text changed the shape of the document.
        if (!map || map->size() != 1 || (*map)[0].first != "k") return false;
        const YAMLValue* value = &(*map)[0].second;
        if (context == Context::flowList) {
            const YAMLValue::List* list = value->list();
            // For example "a, b" in a flow list loads as two elements and is refused.
            if (!list || list->size() != 1) return false;
            value = &list->front();
        }
        const std::string* read = value->string();
        // "2024" loads as an integer, "yes" as a Boolean and "a #c" as "a"; each differs from the
        // text, so each is quoted.
        return read && *read == text;
    } catch (const YAMLError&) {
        return false;
    }
}

std::string doubleQuoted(std::string_view s) {
    std::string out = "\"";
    auto escape = [&out](const char* format, char32_t c) {
        char buf[12];
        std::snprintf(buf, sizeof buf, format, static_cast<unsigned>(c));
        out += buf;
    };
    for (std::size_t pos = 0; pos < s.size();) {
        const char32_t c = text::decodeUTF8(s, pos);
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            // YAML's \N, \L and \P escapes keep these line breaks from ending the quoted line.
            case 0x85: out += "\\N"; break;
            case 0x2028: out += "\\L"; break;
            case 0x2029: out += "\\P"; break;
            case 0xFEFF: out += "\\uFEFF"; break;
            default:
                // C0 controls and DEL use two hex digits: 0x01 becomes "\x01".
                if (c < 0x20 || c == 0x7F) {
                    escape("\\x%02X", c);
                } else if (c >= 0x80 && c <= 0x9F) {
                    escape("\\u%04X", c);
                } else {
                    text::appendUTF8(out, c);
                }
        }
    }
    out += '"';
    return out;
}

std::string write(std::string_view text, Context context) {
    return readsBackPlain(text, context) ? std::string(text) : doubleQuoted(text);
}

// The key is compared with its own resolution, so "2024" (an integer) or "null" fail and are
// quoted; the empty check comes first because isSafePlainKey reads the first and last characters.
std::string writeKey(std::string_view key) {
    if (!key.empty() && isSafePlainKey(key) && YAMLLoader::resolvePlainScalar(key) == YAMLValue(std::string(key)))
        return std::string(key);
    return doubleQuoted(key);
}

}  // namespace welmora::YAMLScalar
