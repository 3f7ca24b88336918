/*
 * Compiles patterns with ICU and runs them on UTF-8 text. Each searched text is converted to
 * UTF-16 together with a table of byte offsets, and every span ICU reports in UTF-16 units is
 * mapped back to bytes through that table. The compiled pattern sits behind Impl. Every public
 * search goes through search, which walks the subject match by match, applies the step limit to
 * each find, and reports through an optional flag whether the walk ended on an error. findAll
 * ignores the flag, findAllComplete rejects a partial result, and findFirst stops after one match.
 */
#include "kit/support/regex.hpp"

#include "kit/support/text.hpp"

#include <algorithm>

#include <unicode/regex.h>
#include <unicode/unistr.h>

namespace welmora {

struct Regex::Impl {
    std::unique_ptr<icu::RegexPattern> pattern;
};

namespace {

// The text as UTF-16 together with the byte offset of every UTF-16 unit (and of the end), so
// ICU's indices map back onto the UTF-8 text. Malformed bytes decode as U+FFFD and keep their
// own offsets.
struct Subject {
    icu::UnicodeString units;
    std::vector<std::size_t> byteOffset;

    // A code point at or above 0x10000 becomes a surrogate pair, and both of its units record the
    // same starting byte. For "aé", 'a' starts at byte 0, the two-byte 'é' at byte 1, and the end
    // entry is 3, which gives offsets [0, 1, 3].
    explicit Subject(std::string_view text) {
        std::u16string buffer;
        buffer.reserve(text.size());
        byteOffset.reserve(text.size() + 1);
        std::size_t pos = 0;
        while (pos < text.size()) {
            std::size_t start = pos;
            char32_t c = text::decodeUTF8(text, pos);
            if (c >= 0x10000) {
                c -= 0x10000;
                buffer.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
                buffer.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
                byteOffset.push_back(start);
                byteOffset.push_back(start);
            } else {
                buffer.push_back(static_cast<char16_t>(c));
                byteOffset.push_back(start);
            }
        }
        // The extra end entry makes toBytes(length) valid when a match ends at the end of the
        // text.
        byteOffset.push_back(text.size());
        units = icu::UnicodeString(buffer.data(), static_cast<int32_t>(buffer.size()));
    }

    std::size_t toBytes(int32_t unit) const { return byteOffset[static_cast<std::size_t>(unit)]; }

    int32_t toUnits(std::size_t bytes) const {
        // First unit whose byte offset is at or after `bytes`.
        auto it = std::lower_bound(byteOffset.begin(), byteOffset.end(), bytes);
        return static_cast<int32_t>(it - byteOffset.begin());
    }
};

}  // namespace

std::string_view Regex::Match::group(std::size_t i, std::string_view text) const {
    // An out-of-range index or an unmatched group yields an empty view rather than an error. The
    // spans are byte offsets, so `text` must be the text that was searched.
    if (i >= groups.size() || !groups[i].matched()) return {};
    return text.substr(groups[i].begin, groups[i].length());
}

Regex::Regex(std::string_view pattern, unsigned options) : impl_(std::make_unique<Impl>()) {
    uint32_t flags = 0;
    // Only the caseInsensitive bit is mapped to an ICU flag.
    if (options & caseInsensitive) flags |= UREGEX_CASE_INSENSITIVE;
    std::u16string p = text::toUTF16(pattern);
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    impl_->pattern.reset(icu::RegexPattern::compile(
        icu::UnicodeString(p.data(), static_cast<int32_t>(p.size())), flags, parseError, status));
    // A pattern that fails to compile throws, so a constructed Regex always holds a pattern.
    if (U_FAILURE(status) || !impl_->pattern) {
        throw RegexError("invalid regular expression: " + std::string(u_errorName(status)));
    }
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::vector<Regex::Match> Regex::search(std::string_view text, std::size_t from, bool firstOnly, bool* complete) const {
    std::vector<Match> out;
    if (complete) *complete = true;
    // A start past the end yields no matches while `complete` stays true.
    if (from > text.size()) return out;
    Subject subject(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(impl_->pattern->matcher(subject.units, status));
    if (U_FAILURE(status) || !matcher) {
        if (complete) *complete = false;
        return out;
    }
    // Only a positive limit is passed to the matcher.
    if (stepLimit_ > 0) matcher->setTimeLimit(stepLimit_, status);
    const int32_t groupCount = matcher->groupCount();

    // Each search restarts the matcher at its own position, which also restarts ICU's step
    // counter: the limit applies to one search, not to the whole walk over a long text.
    const int32_t length = subject.units.length();
    int32_t start = subject.toUnits(from);
    while (start <= length) {
        const bool found = matcher->find(start, status);
        if (U_FAILURE(status)) {
            if (complete) *complete = false;
            break;
        }
        if (!found) break;
        Match m;
        m.groups.resize(static_cast<std::size_t>(groupCount) + 1);
        for (int32_t g = 0; g <= groupCount; ++g) {
            int32_t s = matcher->start(g, status);
            int32_t e = matcher->end(g, status);
            if (U_FAILURE(status)) {
                if (complete) *complete = false;
                return out;
            }
            // ICU reports -1 for a group that took no part, which leaves that group's Span at
            // npos.
            if (s >= 0 && e >= 0) m.groups[static_cast<std::size_t>(g)] = {subject.toBytes(s), subject.toBytes(e)};
        }
        out.push_back(std::move(m));
        if (firstOnly) break;
        int32_t s0 = matcher->start(status);
        int32_t e0 = matcher->end(status);
        // Without the extra step, an empty match at position p would be found at p again and
        // again. `start` may then exceed `length`, which ends the loop.
        start = e0 > s0 ? e0 : e0 + 1;  // an empty match moves on by one unit
    }
    return out;
}

std::vector<Regex::Match> Regex::findAll(std::string_view text) const { return search(text, 0, false); }

std::optional<std::vector<Regex::Match>> Regex::findAllComplete(std::string_view text) const {
    bool complete = true;
    auto all = search(text, 0, false, &complete);
    if (!complete) return std::nullopt;
    return all;
}

std::optional<Regex::Match> Regex::findFirst(std::string_view text, std::size_t from) const {
    // `from` is a byte offset, and toUnits rounds it forward to a character start.
    auto all = search(text, from, true);
    if (all.empty()) return std::nullopt;
    return std::move(all.front());
}

}  // namespace welmora
