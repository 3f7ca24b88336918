#pragma once
// Finds the main article of an arbitrary web page by scoring its block containers: paragraphs
// vote for their parent and grandparent, link-heavy and negatively classed blocks lose, and the
// winner is returned with its link-heavy lists, tables and divisions pruned.
#include <optional>
#include <string>
#include <string_view>

namespace welmora::Readability {

// The serialized main-content element (its own tag included), or nothing when no container
// scores above zero.
std::optional<std::string> extractArticleHTML(std::string_view html);

}  // namespace welmora::Readability
