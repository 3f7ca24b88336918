#pragma once
// The one tag grammar: normalization, and the inline tags of a note body, which are the tags of
// the chips the renderer writes (the run itself is InlineTokens::tagEnd).
#include <string>
#include <string_view>
#include <vector>

namespace welmora::Tag {

// Trim white space other than line breaks, drop one leading "#", trim "/" and that white space at
// both ends (so "#\u00A0Tag/ " gives "tag"), lowercase. May be empty.
std::string normalize(std::string_view text);

// Inline "#tags" of a note body (frontmatter cut off), normalized, in order of appearance, repeats
// kept: those of its prose, never of code, link reference definitions, link texts, math, HTML
// blocks or highlighted text (MarkdownRenderer::chipTags).
std::vector<std::string> inlineTags(std::string_view body);

}  // namespace welmora::Tag
