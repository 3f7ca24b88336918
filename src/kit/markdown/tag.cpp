#include "kit/markdown/tag.hpp"

#include "kit/markdown/inline_tokens.hpp"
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

std::vector<std::string> inlineTags(std::string_view input) {
    std::vector<std::string> tags;
    const text::CharacterProbe probe(input);
    std::size_t i = 0;
    while (true) {
        const std::size_t hash = probe.find('#', i);
        if (hash == std::string_view::npos) break;
        i = hash + 1;
        if (hash > 0 && !InlineTokens::followsWhitespace(probe, hash)) continue;
        const std::size_t end = InlineTokens::tagEnd(probe, hash);
        if (end == hash) continue;
        std::string tag = normalize(input.substr(hash + 1, end - hash - 1));
        if (!tag.empty()) tags.push_back(std::move(tag));
        i = end;
    }
    return tags;
}

}  // namespace welmora::Tag
