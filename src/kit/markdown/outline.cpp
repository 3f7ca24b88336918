/*
 * Finds a note's headings by cutting off its frontmatter and running BodyParsing with only
 * headings requested.
 */
#include "kit/markdown/outline.hpp"

#include "kit/markdown/body_parsing.hpp"
#include "kit/markdown/frontmatter.hpp"

namespace welmora {

std::vector<OutlineItem> Outline::headings(std::string_view noteText) {
    std::string storage;
    return BodyParsing::parse(Frontmatter::body(noteText, storage), {.headings = true}).headings;
}

}  // namespace welmora
