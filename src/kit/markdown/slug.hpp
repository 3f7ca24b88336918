#pragma once
// The one anchor rule for headings, sections, page names and ingested-note file names.
#include <string>
#include <string_view>
#include <unordered_map>

namespace welmora {

namespace Slug {
// Lowercases, keeps letters/marks/numbers, joins other runs with one "-"; never empty ("section").
std::string make(std::string_view text);
}  // namespace Slug

// Repeat table that makes heading ids unique within one document: the first use of a base slug
// gives the base itself, later ones "<base>-1", "<base>-2", ..., skipping any id already given
// out (so "a", "a", "a-1" give a, a-1, a-1-1). The renderer, the outline and the section
// extractor all mint their ids here, so they agree.
class HeadingSlugs {
public:
    // Takes an already made base slug.
    std::string uniqueForSlug(const std::string& baseSlug);
    // Applies Slug::make to the heading's plain text first.
    std::string uniqueForText(std::string_view headingText) { return uniqueForSlug(Slug::make(headingText)); }

private:
    // Every id given out, with the last counter tried for it as a base.
    std::unordered_map<std::string, int> used_;
};

}  // namespace welmora
