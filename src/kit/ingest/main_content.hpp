#pragma once
// Cuts a web page down to its main content and gives lazily loaded images a real source. Both
// work on the page's HTML as text, with regular expressions and a tag-balancing scan; only the
// scoring fallback parses the page into a tree.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace welmora::WebIngest {

// One occurrence of a tag of a given name: its byte range (from "<" to ">") in the text.
struct TagToken {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool isClose = false;      // "</name ...>"
    bool selfClosing = false;  // ends with "/>"
};

// The main content of a page: its first article when long enough, else the scoring result when
// long enough, else its first main element, role="main" element or content-id element, else the
// whole page without its nav, header, footer and aside elements.
std::string extractReadable(std::string_view html);

// Gives <img> tags whose source is missing or a "data:" placeholder the URL of their data-src,
// srcset or data-srcset attribute.
std::string normalizeLazyImages(std::string_view html);

// The text of the first balanced element opened at or after the first case-insensitive match of
// `matchingOpen`, whose group 1 captures the tag name; nothing when there is none or it does not
// balance.
std::optional<std::string> firstElement(std::string_view matchingOpen, std::string_view html);

// The text without the balanced elements of `tag` (elements nested in them go with them).
std::string removeElements(std::string_view tag, std::string_view html);

// Tokens of `tag` in order of position.
std::vector<TagToken> tagTokens(std::string_view tag, std::string_view html);

// The first URL of a srcset value, or nothing.
std::optional<std::string> firstSrcsetURL(const std::optional<std::string>& value);

}  // namespace welmora::WebIngest
