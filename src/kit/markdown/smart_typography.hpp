#pragma once
// Dashes, ellipsis and curly quotes in rendered prose.
#include <string>
#include <string_view>

namespace welmora::SmartTypography {

std::string apply(std::string_view text);

}  // namespace welmora::SmartTypography
