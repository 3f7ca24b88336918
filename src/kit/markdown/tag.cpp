#include "kit/markdown/tag.hpp"

#include "kit/support/character_probe.hpp"
#include "kit/support/text.hpp"

namespace welmora::Tag {

std::string normalize(std::string_view input) {
    std::string_view t = text::trimView(input);
    if (!t.empty() && t.front() == '#') t.remove_prefix(1);
    // Slashes and the white space between them, at both ends; a no-break space left behind the
    // "#" or a slash would make a tag that looks like another one.
    while (true) {
        const std::size_t before = t.size();
        while (!t.empty() && t.front() == '/') t.remove_prefix(1);
        while (!t.empty() && t.back() == '/') t.remove_suffix(1);
        t = text::trimView(t);
        if (t.size() == before) break;
    }
    return text::lowercase(t);
}

namespace {

// The first code point of the character starting at `pos`.
char32_t firstCodePointAt(std::string_view s, std::size_t pos) { return text::decodeUTF8(s, pos); }

// Whether the character starting at `pos` and ending at `end` may continue a tag.
bool continuesTag(std::string_view s, std::size_t pos, std::size_t end) {
    const std::string_view ch = s.substr(pos, end - pos);
    if (ch == "_" || ch == "-" || ch == "/") return true;
    const char32_t first = firstCodePointAt(s, pos);
    return text::isAlphabetic(first) || text::hasNumericType(first);
}

}  // namespace

std::vector<std::string> inlineTags(std::string_view input) {
    std::vector<std::string> tags;
    const text::CharacterProbe probe(input);
    std::size_t i = 0;
    while (true) {
        const std::size_t hash = probe.find('#', i);
        if (hash == std::string_view::npos) break;
        i = hash + 1;
        if (hash > 0 && !text::isWhitespace(probe.firstCodePointBefore(hash))) continue;
        if (i >= input.size() || !text::isAlphabetic(firstCodePointAt(input, i))) continue;
        // The run of letters, numbers, "_", "-" and "/" after the "#" (its first is a letter).
        std::size_t end = i;
        while (end < input.size()) {
            const std::size_t next = probe.next(end);
            if (!continuesTag(input, end, next)) break;
            end = next;
        }
        std::string tag = normalize(input.substr(i, end - i));
        if (!tag.empty()) tags.push_back(std::move(tag));
        i = end;
    }
    return tags;
}

}  // namespace welmora::Tag
