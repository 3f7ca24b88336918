/*
 * Provides UTF-8 text helpers: code point decoding and encoding, trimming, UTF-16 conversion, case
 * mapping, normalization, validation, grapheme segmentation, character classes, locale-aware
 * natural ordering, and plain splitting and splicing. ICU does the Unicode work, and most
 * functions first take an ASCII fast path so that ICU objects are built only when non-ASCII bytes
 * appear. Malformed UTF-8 decodes as U+FFFD while still advancing, so every decoding loop makes
 * progress. The grapheme iterator and the collator are costly, so each thread creates its own once
 * and keeps it.
 */
#include "kit/support/text.hpp"

#include <unicode/brkiter.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

namespace welmora::text {

char32_t decodeUTF8(std::string_view s, std::size_t& pos) {
    // Requires pos < s.size(). The function reads one code point and moves pos past it. A
    // malformed sequence still moves pos forward, because U8_NEXT always consumes at least one
    // byte, and yields U+FFFD.
    auto c = static_cast<unsigned char>(s[pos]);
    if (c < 0x80) {
        ++pos;
        return c;
    }
    int32_t i = static_cast<int32_t>(pos);
    UChar32 cp;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), cp);
    pos = static_cast<std::size_t>(i);
    return cp < 0 ? U'\uFFFD' : static_cast<char32_t>(cp);
}

// Writes one to four bytes depending on the range. For example, U+00E9 gives 0xC0|(0xE9>>6) =
// 0xC3, then 0x80|(0xE9&0x3F) = 0xA9.
void appendUTF8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool isSpaceOrTab(char32_t c) {
    if (c == U'\t' || c == U' ') return true;
    if (c < 0x80) return false;
    // Non-ASCII characters of category Space_Separator, such as U+00A0 no-break space, also count.
    // ASCII newlines and other controls do not.
    return u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

namespace {

// Trims code points that satisfy pred from both ends. It decodes forward from the front, and from
// the back it steps over continuation bytes (top bits 10) to reach each character's lead byte.
template <typename Pred>
std::string_view trimBy(std::string_view s, Pred pred) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t next = begin;
        char32_t c = decodeUTF8(s, next);
        if (!pred(c)) break;
        begin = next;
    }
    std::size_t end = s.size();
    // The back loop never passes `begin`, so a string made only of trimmed characters becomes
    // empty.
    while (end > begin) {
        // Step back to the start of the previous code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t probe = start;
        char32_t c = decodeUTF8(s, probe);
        if (!pred(c)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

}  // namespace

std::string_view trimView(std::string_view s) {
    // Spaces and tabs byte by byte; only a non-ASCII character left at either end needs decoding,
    // as it may be another space.
    std::size_t begin = 0;
    std::size_t end = s.size();
    while (begin < end && (s[begin] == ' ' || s[begin] == '\t')) ++begin;
    while (end > begin && (s[end - 1] == ' ' || s[end - 1] == '\t')) --end;
    s = s.substr(begin, end - begin);
    if (!s.empty() && (static_cast<unsigned char>(s.front()) >= 0x80 || static_cast<unsigned char>(s.back()) >= 0x80)) {
        return trimBy(s, isSpaceOrTab);
    }
    return s;
}
std::string trim(std::string_view s) { return std::string(trimView(s)); }
// This uses the full White_Space property, so unlike trim it also strips newlines.
std::string trimWhitespace(std::string_view s) { return std::string(trimBy(s, isWhitespace)); }

std::u16string toUTF16(std::string_view s) {
    std::u16string out;
    // Each UTF-8 sequence has at least as many bytes as the UTF-16 units it becomes, so s.size()
    // is enough space.
    out.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size()) {
        char32_t c = decodeUTF8(s, pos);
        if (c < 0x10000) {
            out.push_back(static_cast<char16_t>(c));
        } else {
            // For U+1F600: 0xF600 >> 10 = 0x3D gives 0xD83D, and 0xF600 & 0x3FF = 0x200 gives
            // 0xDE00.
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        }
    }
    return out;
}

std::string fromUTF16(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        // A high surrogate followed by a low one is combined into one code point. A surrogate left
        // unpaired becomes U+FFFD, so the output holds no encoded surrogates.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = U'\uFFFD';
        }
        appendUTF8(out, c);
    }
    return out;
}

std::string lowercase(std::string_view s) {
    if (isASCII(s)) return asciiLower(s);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    // Uses root-locale rules, so there are no language-specific mappings such as Turkish dotted I.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string caseFold(std::string_view s) {
    if (isASCII(s)) return asciiLower(s);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    // Default case folding is meant for caseless matching rather than display, and may change
    // length (for example, ß folds to "ss").
    u.foldCase(U_FOLD_CASE_DEFAULT);
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string nfc(std::string_view s) {
    // ASCII text is already in NFC. On any ICU failure the input comes back unchanged.
    if (isASCII(s)) return std::string(s);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* norm = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(s);
    std::string out;
    icu::StringByteSink<std::string> sink(&out);
    norm->normalizeUTF8(0, icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink, nullptr, status);
    if (U_FAILURE(status)) return std::string(s);
    return out;
}

// Normalization runs before lowercasing, so composed and decomposed spellings of a word give the
// same key.
std::string foldKey(std::string_view s) { return lowercase(nfc(s)); }

bool isValidUTF8(std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    auto n = static_cast<int32_t>(s.size());
    int32_t pos = 0;
    while (pos < n) {
        // Runs of ASCII, the bulk of most notes, are passed over eight bytes at a time.
        if (n - pos >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p + pos, sizeof word);
            // The mask picks the top bit of each of the eight bytes, and a zero result means all
            // eight are ASCII. memcpy avoids an unaligned read.
            if ((word & 0x8080808080808080ULL) == 0) {
                pos += 8;
                continue;
            }
        }
        if (p[pos] < 0x80) {
            ++pos;
            continue;
        }
        UChar32 c;
        U8_NEXT(p, pos, n, c);
        // U8_NEXT yields a negative value for any ill-formed sequence, including a truncated one
        // at the end of the text.
        if (c < 0) return false;
    }
    return true;
}

namespace {

// Grapheme break iterators are costly to create; keep one per thread.
icu::BreakIterator* characterIterator() {
    // If creation fails, the pointer stays null for the life of the thread, and graphemeBoundaries
    // falls back to code points.
    thread_local std::unique_ptr<icu::BreakIterator> it = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> b(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) b.reset();
        return b;
    }();
    return it.get();
}

bool isSimpleASCII(std::string_view s) {
    // ASCII without CR: every byte is its own grapheme cluster (CR LF is one cluster).
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80 || c == '\r') return false;
    }
    return true;
}

}  // namespace

std::vector<std::size_t> graphemeBoundaries(std::string_view s) {
    std::vector<std::size_t> out;
    if (isSimpleASCII(s)) {
        // For example, "ab" gives [0, 1, 2]. An empty string takes this path and gives [0].
        out.resize(s.size() + 1);
        for (std::size_t i = 0; i <= s.size(); ++i) out[i] = i;
        return out;
    }
    out.reserve(s.size() + 1);
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
    icu::BreakIterator* it = characterIterator();
    if (U_FAILURE(status) || it == nullptr) {
        if (ut) utext_close(ut);
        // Fall back to code points.
        std::size_t pos = 0;
        // Without an iterator, every code point counts as its own cluster.
        out.push_back(0);
        while (pos < s.size()) {
            decodeUTF8(s, pos);
            out.push_back(pos);
        }
        return out;
    }
    it->setText(ut, status);
    for (int32_t b = it->first(); b != icu::BreakIterator::DONE; b = it->next()) {
        out.push_back(static_cast<std::size_t>(b));
    }
    // Detach the iterator from the UText before closing it.
    icu::UnicodeString empty;
    it->setText(empty);
    utext_close(ut);
    // These checks ensure the list starts at 0 and ends at s.size(), so neighbouring pairs always
    // cover the whole text.
    if (out.empty() || out.front() != 0) out.insert(out.begin(), 0);
    if (out.back() != s.size()) out.push_back(s.size());
    return out;
}

std::vector<std::string_view> graphemes(std::string_view s) {
    auto b = graphemeBoundaries(s);
    std::vector<std::string_view> out;
    out.reserve(b.size());
    // Each pair of neighbouring boundaries is one cluster, so [0] yields no clusters and the empty
    // string yields none.
    for (std::size_t i = 0; i + 1 < b.size(); ++i) out.push_back(s.substr(b[i], b[i + 1] - b[i]));
    return out;
}

std::size_t graphemeCount(std::string_view s) {
    if (isSimpleASCII(s)) return s.size();
    // The boundary list always has at least one entry, so subtracting one cannot wrap.
    return graphemeBoundaries(s).size() - 1;
}

bool isAlphanumeric(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
    // Outside ASCII, letters, combining marks and numbers all count. Inside ASCII, only A–Z, a–z
    // and 0–9 do.
    return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

bool isLetter(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0;
}

bool isNumber(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0;
}

bool isWhitespace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

namespace {

std::unique_ptr<icu::Collator> makeNaturalCollator() {
    UErrorCode status = U_ZERO_ERROR;
    // The C/POSIX locale maps to en_US_POSIX, whose collation is plain code point order;
    // a natural, language-aware order wants the root collation there.
    icu::Locale locale = icu::Locale::getDefault();
    // An empty language also falls back to root.
    if (std::string_view(locale.getVariant()) == "POSIX" || std::string_view(locale.getLanguage()).empty()) {
        locale = icu::Locale::getRoot();
    }
    std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(locale, status));
    if (U_FAILURE(status) || !c) {
        status = U_ZERO_ERROR;
        c.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    }
    // If even the root collator cannot be created, null is returned, and callers fall back to byte
    // order.
    if (!c) return c;
    // Secondary strength: letters compare without regard to case, accents still count.
    c->setStrength(icu::Collator::SECONDARY);
    // Numeric collation compares digit runs by value, so "file2" sorts before "file10". At
    // secondary strength "a" equals "A" but differs from "á".
    c->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    return c;
}

icu::Collator* naturalCollator() {
    // Each thread builds its own collator on first use and keeps it.
    thread_local std::unique_ptr<icu::Collator> collator = makeNaturalCollator();
    return collator.get();
}

}  // namespace

int naturalCompare(std::string_view a, std::string_view b) {
    icu::Collator* collator = naturalCollator();
    // In the byte-order fallback the result is any negative or positive value, not exactly -1 or
    // 1.
    if (collator == nullptr) return a.compare(b);
    UErrorCode status = U_ZERO_ERROR;
    UCollationResult r = collator->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                                               icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
    if (U_FAILURE(status)) return a.compare(b);
    // Strings that differ only in case compare as 0 here.
    return r == UCOL_LESS ? -1 : (r == UCOL_GREATER ? 1 : 0);
}

// Keys compare bytewise in the same order naturalCompare gives. A first attempt uses 64 bytes, and
// when getSortKey reports a longer length the buffer is resized and the key is written again.
std::string naturalSortKey(std::string_view s) {
    icu::Collator* collator = naturalCollator();
    // Without a collator, natural order falls back to byte order, and so does the key.
    if (collator == nullptr) return std::string(s);
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    std::string key(64, '\0');
    int32_t length = collator->getSortKey(text, reinterpret_cast<uint8_t*>(key.data()), static_cast<int32_t>(key.size()));
    if (length > static_cast<int32_t>(key.size())) {
        key.resize(static_cast<std::size_t>(length));
        length = collator->getSortKey(text, reinterpret_cast<uint8_t*>(key.data()), static_cast<int32_t>(key.size()));
    }
    // The key ends in a zero byte, which adds nothing to its order.
    key.resize(length > 0 ? static_cast<std::size_t>(length - 1) : 0);
    return key;
}

std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char& ch : out) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
}

bool isASCII(std::string_view s) {
    for (char ch : s) {
        if (static_cast<unsigned char>(ch) >= 0x80) return false;
    }
    return true;
}

// substr clamps its length, so a prefix longer than s simply compares unequal.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Empty pieces are dropped: "a,,b," with ',' gives ["a", "b"], and an empty string gives no parts.
// The <= bound lets the piece after the last separator be seen.
std::vector<std::string_view> splitNonEmpty(std::string_view s, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= s.size()) {
        std::size_t end = s.find(separator, start);
        if (end == std::string_view::npos) end = s.size();
        if (end > start) parts.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Splits only at LF, so a CR before it stays in the line. "a\nb\n" gives ["a", "b", ""], and ""
// gives one empty line.
std::vector<std::string_view> splitLines(std::string_view s) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        std::size_t lf = s.find('\n', start);
        if (lf == std::string_view::npos) {
            lines.push_back(s.substr(start));
            return lines;
        }
        lines.push_back(s.substr(start, lf - start));
        start = lf + 1;
    }
}

// Expects replacements sorted by begin, non-overlapping and within the original. Each one copies
// the original from the previous end up to its begin, then its own text. For example, "hello
// world" with {0, 5, "bye"} gives "bye world".
std::string splice(std::string_view original, const std::vector<Replacement>& replacements) {
    std::size_t added = 0;
    for (const Replacement& r : replacements) added += r.text.size();
    std::string out;
    // The original size plus all inserted text is an upper bound, since replaced spans are
    // dropped.
    out.reserve(original.size() + added);
    std::size_t copied = 0;
    for (const Replacement& r : replacements) {
        out.append(original.substr(copied, r.begin - copied));
        out.append(r.text);
        copied = r.end;
    }
    out.append(original.substr(copied));
    return out;
}

}  // namespace welmora::text
