/*
 * Splits a Markdown body into sections for the enhance planner by walking only the root's direct
 * children. A heading at or above sectionLevel closes the open section and starts a new one.
 * Deeper headings and other blocks add their plain text as parts of the open section, and close
 * joins those parts with blank lines. Every top-level heading goes through one slug table in
 * document order, so repeat suffixes count all levels.
 */
#include "kit/ai/section_extractor.hpp"

#include "kit/markdown/parser.hpp"
#include "kit/markdown/plain_text.hpp"
#include "kit/markdown/slug.hpp"

#include <optional>

namespace welmora::SectionExtractor {
namespace {

// A section still collecting parts; close turns it into a DocSection once the next qualifying
// heading or the end is reached.
struct OpenSection {
    std::string id;
    int level = 1;
    std::string heading;
    std::vector<std::string> parts;
};

DocSection close(OpenSection&& open) {
    std::string text;
    for (std::size_t i = 0; i < open.parts.size(); ++i) {
        if (i > 0) text += "\n\n";
        text += open.parts[i];
    }
    return DocSection{std::move(open.id), open.level, std::move(open.heading), std::move(text)};
}

}  // namespace

// Walks with cmark's iterator rather than recursion, so deeply nested input cannot exhaust the stack.
std::string plainText(cmark_node* node) {
    std::string out;
    cmark_iter* iter = cmark_iter_new(node);
    // Only enter events are used, so each node contributes once and children's texts are
    // concatenated with nothing between them.
    for (cmark_event_type ev; (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
        if (ev != CMARK_EVENT_ENTER) continue;
        cmark_node* current = cmark_iter_get_node(iter);
        switch (cmark_node_get_type(current)) {
            case CMARK_NODE_TEXT:
            case CMARK_NODE_CODE:
            case CMARK_NODE_CODE_BLOCK:
                if (const char* literal = cmark_node_get_literal(current)) out += literal;
                break;
            default: break;
        }
    }
    cmark_iter_free(iter);
    return out;
}

std::vector<DocSection> sections(std::string_view body, int sectionLevel) {
    std::vector<DocSection> done;
    const MarkdownDocument document = MarkdownParser::parse(body);
    // A failed parse yields no sections rather than an error.
    if (!document) return done;

    // One repeat table over every top-level heading, whatever its level, as the outline keeps it.
    HeadingSlugs slugs;
    std::optional<OpenSection> open;
    for (cmark_node* node = cmark_node_first_child(document.root()); node != nullptr; node = cmark_node_next(node)) {
        if (cmark_node_get_type(node) == CMARK_NODE_HEADING) {
            std::string heading = MarkdownText::plainText(node);
            // The id is taken before the level test, so deeper headings also consume slugs: "##
            // Notes" followed by "# Notes" gives the latter "notes-1".
            std::string id = slugs.uniqueForText(heading);
            const int level = cmark_node_get_heading_level(node);
            if (level > sectionLevel) {
                // A deeper heading before any open section is dropped, like other text before the
                // first section.
                if (open) open->parts.push_back(std::move(heading));
                continue;
            }
            if (open) done.push_back(close(std::move(*open)));
            open = OpenSection{std::move(id), level, std::move(heading), {}};
            continue;
        }
        if (!open) continue;
        std::string text = plainText(node);
        // Blocks with no text, such as thematic breaks, add no part, so no empty "\n\n" gaps
        // appear.
        if (!text.empty()) open->parts.push_back(std::move(text));
    }
    // The last section has no following heading to close it, so it is closed here.
    if (open) done.push_back(close(std::move(*open)));
    return done;
}

}  // namespace welmora::SectionExtractor
