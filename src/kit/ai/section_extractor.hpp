#pragma once
// Cuts a note's body into the sections that the enhance planner describes to the language
// model. Each section carries the anchor id the rendered page gives its heading, so that a plan
// naming sections by id fits the note's rendering.
#include <cmark-gfm.h>

#include <string>
#include <string_view>
#include <vector>

namespace welmora {

struct DocSection {
    std::string id;       // the heading's anchor id: its slug, with "-1", "-2", ... on repeats
    int level = 1;        // level of the heading that opens the section, 1 to 6
    std::string heading;  // the heading's plain text as the renderer takes it, untrimmed
    std::string text;     // plain text of what belongs to the section, parts joined by "\n\n"

    friend bool operator==(const DocSection&, const DocSection&) = default;
};

namespace SectionExtractor {

// The sections of a Markdown body (frontmatter already split off), in document order. A section
// opens at each top-level heading whose level is at most `sectionLevel` and runs to the next one;
// deeper headings and other blocks become parts of its text. Text before the first such heading
// belongs to no section. Headings nested in block quotes or lists are text, and do not count for
// repeat ids. Never fails.
std::vector<DocSection> sections(std::string_view body, int sectionLevel);

// The plain text of one node: text runs, code spans and code blocks give their characters, every
// other node the plain texts of its children with nothing between them (so line breaks,
// thematic breaks and raw HTML give nothing).
std::string plainText(cmark_node* node);

}  // namespace SectionExtractor
}  // namespace welmora
