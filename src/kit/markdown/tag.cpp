#include "kit/markdown/tag.hpp"

#include "kit/markdown/markdown_renderer.hpp"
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

std::vector<std::string> inlineTags(std::string_view body) { return MarkdownRenderer::chipTags(body); }

}  // namespace welmora::Tag
