#pragma once
// The one tag grammar: normalization and inline-tag scanning (the run itself is
// InlineTokens::tagEnd, which the renderer shares).
#include <string>
#include <string_view>
#include <vector>

namespace welmora::Tag {

// Trim white space other than line breaks, drop one leading "#", trim "/" and that white space at
// both ends (so "#\u00A0Tag/ " gives "tag"), lowercase. May be empty.
std::string normalize(std::string_view text);

// Inline "#tags" of a text, normalized, in order of appearance, repeats kept.
std::vector<std::string> inlineTags(std::string_view text);

}  // namespace welmora::Tag
