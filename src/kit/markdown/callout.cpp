/*
 * Reads the first line of a callout block quote into a type, an optional fold marker and a title,
 * and derives the title shown when none is written. parse looks at the first line alone, and
 * defaultTitle uses only the stored type.
 */
#include "kit/markdown/callout.hpp"

#include "kit/support/text.hpp"

#include <unicode/uchar.h>

#include <algorithm>

namespace welmora {

std::optional<Callout> Callout::parse(std::string_view text) {
    std::string_view line = text.substr(0, std::min(text.find('\n'), text.size()));
    // The shortest head, "[!x]", is four graphemes, so any shorter line is rejected before any
    // search.
    if (text::graphemeCount(line) < 4 || !text::startsWith(line, "[!")) return std::nullopt;
    // The first "]" ends the type: "[!note] a]" gives type "note" and title "a]".
    const std::size_t close = line.find(']', 2);
    if (close == std::string_view::npos) return std::nullopt;
    Callout callout;
    callout.type = std::string(text::trimView(line.substr(2, close - 2)));
    if (callout.type.empty()) return std::nullopt;
    std::string_view rest = line.substr(close + 1);
    // One marker is read, right after "]": "[!tip]- Hi" gives collapsed true and title "Hi";
    // without a marker collapsed stays absent.
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        callout.collapsed = rest.front() == '-';
        rest.remove_prefix(1);
    }
    callout.title = std::string(text::trimView(rest));
    return callout;
}

std::string Callout::defaultTitle() const {
    const std::string lower = text::lowercase(type);
    std::string titled;
    bool wordStart = true;
    std::size_t pos = 0;
    while (pos < lower.size()) {
        const std::size_t start = pos;
        // decodeUTF8 moves pos past one code point, so the ICU uppercasing touches only each
        // word's first code point, and the rest are copied as bytes: "MY note" becomes "My Note".
        const char32_t c = text::decodeUTF8(lower, pos);
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            wordStart = true;
            titled.append(lower, start, pos - start);
        } else if (wordStart) {
            wordStart = false;
            text::appendUTF8(titled, static_cast<char32_t>(u_toupper(static_cast<UChar32>(c))));
        } else {
            titled.append(lower, start, pos - start);
        }
    }
    return titled;
}

}  // namespace welmora
