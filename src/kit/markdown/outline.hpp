#pragma once
// The top-level headings of a note, each with the anchor id the reader page gives it.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace welmora {

struct OutlineItem {
    std::string id;     // the heading's anchor: its slug, with "-1", "-2", ... on repeats
    int level = 1;      // 1 to 6
    std::string title;  // the heading's plain text, as written

    friend bool operator==(const OutlineItem&, const OutlineItem&) = default;
};

namespace Outline {
// The headings that are direct children of the document, in order, from a note's whole text
// (frontmatter included, and ignored). Headings in block quotes, callouts and lists are neither
// listed nor counted for repeats. Never fails.
std::vector<OutlineItem> headings(std::string_view noteText);
}  // namespace Outline

}  // namespace welmora
