#pragma once
// The one text and attribute escaping of every HTML writer.
#include <string>
#include <string_view>

namespace welmora::HTML {

// Escapes "&", "<" and ">" for text content; quotes stay.
std::string escape(std::string_view text);
// Also escapes '"' as "&quot;" and "'" as "&#39;", for values written between double quotes.
std::string escapeAttribute(std::string_view value);
// The same escapes, appended to `out`.
void appendEscaped(std::string& out, std::string_view text);
void appendEscapedAttribute(std::string& out, std::string_view value);

}  // namespace welmora::HTML
