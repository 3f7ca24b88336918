#pragma once
// The page of one published note: the head with title, styles, print rules, icons and social
// metadata; the skip link, reading-progress bar and site header; the note's heading with its tag
// chips and publication line; the finished body; the footer; and the scripts the body needs,
// chosen by markers in its HTML. Tag chips link to "#" here: the site build turns them into
// links to the tag pages afterwards (SiteBuilder::rewriteTagLinks).
#include "kit/markdown/frontmatter.hpp"
#include "kit/pages/resources.hpp"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace welmora::SitePage {

// The script tags (ResourceBundle::scriptTag) a note page may embed, read from the bundle once:
// a site build hands the same ones to every page.
class PageScripts {
public:
    explicit PageScripts(const ResourceBundle& resources);
    // The tag of one of the page scripts; "" for a missing script or another name.
    const std::string& tag(std::string_view name) const;

private:
    std::map<std::string, std::string, std::less<>> tags_;
};

// What the site build hands over for one note; nothing here is owned.
struct NotePageInput {
    const Frontmatter* frontmatter = nullptr;  // the note's parsed frontmatter block; null without one
    std::string_view bodyHTML;                 // embeds inlined, images and local links rewritten
    std::string_view title;                    // the page title
    std::string_view pageAddress;              // SiteBuilder::PageNames::href of the note, no heading
    std::string_view collapsedText;            // collapseWhitespace of the body as read, not cut
    std::string_view siteName;
    std::optional<std::string> baseURL;  // the public base address, when known
    std::optional<std::string> contact;  // the footer's contact address
    const PageScripts* scripts = nullptr;  // the scripts read once; null: read from the resources
};

// The whole page text. Scripts that the page embeds come from `input.scripts`, else from
// `resources`; a missing one is left out.
std::string notePage(const NotePageInput& input, const ResourceBundle& resources);

// A note body with every run of white space (line breaks included) replaced by one space and
// trimmed at both ends: the search text and the source of a page's default description.
std::string collapseWhitespace(std::string_view text);

// The first `count` user-perceived characters of a text (all of it when shorter).
std::string firstCharacters(std::string_view text, std::size_t count);

}  // namespace welmora::SitePage
