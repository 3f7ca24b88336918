#pragma once
// Dashes, ellipsis and curly quotes in rendered prose.
#include <string>
#include <string_view>

namespace welmora::SmartTypography {

std::string apply(std::string_view text);

// The text as it was typed before the parser's smart punctuation: curly single and double
// quotation marks become straight ones, an en dash "--", an em dash "---" and an ellipsis "...".
// The parser turns every run of hyphens into dashes of those lengths, so this gives back the
// typed text whenever it held none of these characters itself.
std::string straighten(std::string_view text);

}  // namespace welmora::SmartTypography
