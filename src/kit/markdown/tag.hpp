#pragma once
// The one tag grammar: normalization and inline-tag scanning (the run itself is
// InlineTokens::tagEnd, which the renderer shares).
#include <string>
#include <string_view>
#include <vector>

namespace welmora::Tag {

// Trim spaces/tabs, drop one leading "#", trim "/" and " " at both ends, lowercase. May be empty.
std::string normalize(std::string_view text);

// Inline "#tags" of a text, normalized, in order of appearance, repeats kept.
std::vector<std::string> inlineTags(std::string_view text);

}  // namespace welmora::Tag
