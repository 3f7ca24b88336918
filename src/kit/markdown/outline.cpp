#include "kit/markdown/outline.hpp"

#include "kit/markdown/frontmatter.hpp"
#include "kit/markdown/parser.hpp"
#include "kit/markdown/plain_text.hpp"
#include "kit/markdown/slug.hpp"

namespace welmora {

std::vector<OutlineItem> Outline::headings(std::string_view noteText) {
    const Frontmatter::Split parts = Frontmatter::split(noteText);
    const MarkdownDocument document = MarkdownParser::parse(parts.body);
    std::vector<OutlineItem> items;
    if (!document) return items;
    HeadingSlugs slugs;
    for (cmark_node* node = cmark_node_first_child(document.root()); node != nullptr; node = cmark_node_next(node)) {
        if (cmark_node_get_type(node) != CMARK_NODE_HEADING) continue;
        std::string title = MarkdownText::plainText(node);
        std::string id = slugs.uniqueForText(title);
        items.push_back(OutlineItem{std::move(id), cmark_node_get_heading_level(node), std::move(title)});
    }
    return items;
}

}  // namespace welmora
