#include "kit/markdown/smart_typography.hpp"

#include "kit/support/character_probe.hpp"
#include "kit/support/text.hpp"

namespace welmora::SmartTypography {

namespace {

constexpr std::string_view kEmDash = "\u2014";
constexpr std::string_view kEnDash = "\u2013";

// Whether the character of the input ending at `pos` opens a double quotation mark after it.
bool opensDoubleQuote(const text::CharacterProbe& probe, std::size_t pos) {
    if (pos == 0) return true;  // the start of the text counts as a space
    const std::size_t start = probe.previous(pos);
    const std::string_view prev = probe.text().substr(start, pos - start);
    if (prev == "(" || prev == "[" || prev == "{" || prev == kEmDash || prev == kEnDash) return true;
    return text::isWhitespace(probe.firstCodePointBefore(pos));
}

// The single quotation mark for an apostrophe whose preceding input character ends at `pos`.
std::string_view singleQuote(const text::CharacterProbe& probe, std::size_t pos) {
    constexpr std::string_view left = "\u2018";
    constexpr std::string_view right = "\u2019";
    if (pos == 0) return left;
    const char32_t first = probe.firstCodePointBefore(pos);
    if (text::isAlphabetic(first) || text::hasNumericType(first)) return right;
    const std::size_t start = probe.previous(pos);
    const std::string_view prev = probe.text().substr(start, pos - start);
    if (prev == "(" || prev == "[" || prev == "{" || text::isWhitespace(first)) return left;
    return right;
}

// Whether the text holds anything this can change: a quotation mark, "--" or "...". Most prose
// holds only single hyphens and full stops.
bool mayChange(std::string_view input) {
    for (std::size_t pos = input.find_first_of("\"'-."); pos != std::string_view::npos;
         pos = input.find_first_of("\"'-.", pos + 1)) {
        const char c = input[pos];
        if (c == '"' || c == '\'') return true;
        if (c == '-' && pos + 1 < input.size() && input[pos + 1] == '-') return true;
        if (c == '.' && pos + 2 < input.size() && input[pos + 1] == '.' && input[pos + 2] == '.') return true;
    }
    return false;
}

}  // namespace

std::string apply(std::string_view input) {
    if (!mayChange(input)) return std::string(input);

    const text::CharacterProbe probe(input);
    std::string out;
    out.reserve(input.size() + 8);
    std::size_t copied = 0;  // input before this offset is already in `out`
    std::size_t pos = 0;
    while (pos < input.size()) {
        const std::size_t hit = input.find_first_of("\"'-.", pos);
        if (hit == std::string_view::npos) break;
        const char c = input[hit];
        if (!probe.isCharacter(hit, c)) {
            pos = hit + 1;
            continue;
        }
        out.append(input, copied, hit - copied);
        std::size_t after = hit + 1;
        switch (c) {
            case '-':
                if (probe.isCharacter(hit + 1, '-') && probe.isCharacter(hit + 2, '-')) {
                    out += kEmDash;
                    after = hit + 3;
                } else if (probe.isCharacter(hit + 1, '-')) {
                    out += kEnDash;
                    after = hit + 2;
                } else {
                    out.push_back('-');
                }
                break;
            case '.':
                if (probe.isCharacter(hit + 1, '.') && probe.isCharacter(hit + 2, '.')) {
                    out += "\u2026";
                    after = hit + 3;
                } else {
                    out.push_back('.');
                }
                break;
            case '"':
                out += opensDoubleQuote(probe, hit) ? "\u201C" : "\u201D";
                break;
            default:  // apostrophe
                out += singleQuote(probe, hit);
                break;
        }
        copied = after;
        pos = after;
    }
    out.append(input, copied, std::string_view::npos);
    return out;
}

std::string straighten(std::string_view input) {
    // Every character in question is three bytes beginning with 0xE2 0x80.
    if (input.find('\xE2') == std::string_view::npos) return std::string(input);
    std::string out;
    out.reserve(input.size());
    std::size_t pos = 0;
    while (pos < input.size()) {
        if (input[pos] == '\xE2' && pos + 2 < input.size() && input[pos + 1] == '\x80') {
            std::string_view straight;
            switch (static_cast<unsigned char>(input[pos + 2])) {
                case 0x98:  // left single quotation mark
                case 0x99: straight = "'"; break;  // right single quotation mark
                case 0x9C:  // left double quotation mark
                case 0x9D: straight = "\""; break;  // right double quotation mark
                case 0x93: straight = "--"; break;   // en dash
                case 0x94: straight = "---"; break;  // em dash
                case 0xA6: straight = "..."; break;  // horizontal ellipsis
                default: break;
            }
            if (!straight.empty()) {
                out += straight;
                pos += 3;
                continue;
            }
        }
        out += input[pos++];
    }
    return out;
}

}  // namespace welmora::SmartTypography
