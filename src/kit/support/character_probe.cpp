/*
 * Answers boundary questions cheaply. An ASCII pair is decided at once, and a pair with one ASCII
 * side is decided from the two code points' grapheme break classes. Only the remaining case uses
 * the full ICU segmentation, which is built once per probe and cached in full_. next and previous
 * take the same fast step for an ASCII byte and otherwise binary-search the cached boundaries.
 * isCharacter, hasCharacters and find all rest on isBoundary, and the free functions classify
 * single code points by ICU properties, with an ASCII shortcut.
 */
#include "kit/support/character_probe.hpp"

#include "kit/support/text.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstring>

namespace welmora::text {

namespace {

bool isASCII(char ch) { return static_cast<unsigned char>(ch) < 0x80; }

// Start of the code point that ends at `pos`.
std::size_t codePointStartBefore(std::string_view s, std::size_t pos) {
    // Walks back over at most three continuation bytes from the byte before pos, so a malformed
    // run of continuations cannot take it further; pos must be above 0.
    std::size_t start = pos - 1;
    std::size_t limit = pos >= 4 ? pos - 4 : 0;
    while (start > limit && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    return start;
}

int breakClass(char32_t c) { return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_GRAPHEME_CLUSTER_BREAK); }

bool isControlClass(int gcb) { return gcb == U_GCB_CONTROL || gcb == U_GCB_CR || gcb == U_GCB_LF; }

}  // namespace

bool CharacterProbe::isBoundary(std::size_t pos) const {
    const std::size_t n = text_.size();
    // Offset 0 and any offset at or past the end are boundaries, so callers may probe pos + 1 at
    // the last byte.
    if (pos == 0 || pos >= n) return true;
    const char after = text_[pos];
    const char before = text_[pos - 1];
    // Between two ASCII bytes only CR followed by LF is joined; every other ASCII pair is a
    // boundary.
    if (isASCII(before) && isASCII(after)) return !(before == '\r' && after == '\n');
    // A continuation byte at pos means pos splits a multi-byte code point.
    if ((static_cast<unsigned char>(after) & 0xC0) == 0x80) return false;  // inside a code point
    // One neighbour is ASCII: the rules that join two code points without further context decide
    // (no break before Extend, ZWJ and SpacingMark, none after Prepend, always around controls).
    if (isASCII(before) || isASCII(after)) {
        std::size_t p = codePointStartBefore(text_, pos);
        char32_t a = decodeUTF8(text_, p);
        p = pos;
        char32_t b = decodeUTF8(text_, p);
        int ga = breakClass(a);
        int gb = breakClass(b);
        if (isControlClass(ga) || isControlClass(gb)) return true;
        if (gb == U_GCB_EXTEND || gb == U_GCB_ZWJ || gb == U_GCB_SPACING_MARK) return false;
        if (ga == U_GCB_PREPEND) return false;
        return true;
    }
    // Two non-ASCII code points can need context beyond the pair, so the cached full segmentation
    // decides by binary search.
    const auto& full = fullBoundaries();
    return std::binary_search(full.begin(), full.end(), pos);
}

bool CharacterProbe::hasCharacters(std::size_t pos, std::string_view chars) const {
    // Every offset from pos through pos + size must be a boundary, so each byte of chars is a
    // character of its own; an empty chars needs only pos to be a boundary.
    if (pos + chars.size() > text_.size()) return false;
    if (text_.compare(pos, chars.size(), chars) != 0) return false;
    for (std::size_t k = 0; k <= chars.size(); ++k) {
        if (!isBoundary(pos + k)) return false;
    }
    return true;
}

std::size_t CharacterProbe::next(std::size_t pos) const {
    const std::size_t n = text_.size();
    if (pos >= n) return n;
    // An ASCII byte followed by a boundary is a whole character. In other cases, such as CR before
    // LF or a letter before a combining mark, the cached boundaries give the end.
    if (isASCII(text_[pos]) && isBoundary(pos + 1)) return pos + 1;
    const auto& full = fullBoundaries();
    auto it = std::upper_bound(full.begin(), full.end(), pos);
    return it == full.end() ? n : *it;
}

std::size_t CharacterProbe::previous(std::size_t pos) const {
    if (pos == 0) return 0;
    if (isASCII(text_[pos - 1]) && isBoundary(pos - 1)) return pos - 1;
    const auto& full = fullBoundaries();
    // lower_bound finds the first boundary at or after pos; the boundary before it starts the
    // character that ends at pos.
    auto it = std::lower_bound(full.begin(), full.end(), pos);
    return it == full.begin() ? 0 : *(it - 1);
}

char32_t CharacterProbe::firstCodePointBefore(std::size_t pos) const {
    std::size_t start = previous(pos);
    return decodeUTF8(text_, start);
}

std::size_t CharacterProbe::find(char c, std::size_t from) const {
    while (from < text_.size()) {
        // memchr jumps to each candidate byte, and a candidate that joins a neighbour into one
        // character, such as a quote followed by a combining mark, is passed over.
        const void* hit = std::memchr(text_.data() + from, c, text_.size() - from);
        if (hit == nullptr) return std::string_view::npos;
        std::size_t pos = static_cast<std::size_t>(static_cast<const char*>(hit) - text_.data());
        if (isCharacter(pos, c)) return pos;
        from = pos + 1;
    }
    return std::string_view::npos;
}

// The segmentation of the viewed text is computed on the first call and kept for the probe's life,
// so the probe must not outlive the text.
const std::vector<std::size_t>& CharacterProbe::fullBoundaries() const {
    if (!haveFull_) {
        full_ = graphemeBoundaries(text_);
        haveFull_ = true;
    }
    return full_;
}

bool isAlphabetic(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool hasNumericType(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isRegexWordCharacter(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    // Zero-width non-joiner and joiner count as word characters even though they are not
    // alphabetic.
    if (c == 0x200C || c == 0x200D) return true;
    const auto u = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
    switch (u_charType(u)) {
        case U_NON_SPACING_MARK:
        case U_ENCLOSING_MARK:
        case U_COMBINING_SPACING_MARK:
        case U_DECIMAL_DIGIT_NUMBER:
        case U_CONNECTOR_PUNCTUATION: return true;
        default: return false;
    }
}

}  // namespace welmora::text
