#pragma once
// JSON text that can be placed inside an HTML <script> element.
#include <nlohmann/json.hpp>

#include <string>

namespace welmora {

// Serializes `value` compactly (UTF-8 kept as is) and writes "<", ">" and "&" as \u003c, \u003e
// and \u0026 and the line and paragraph separators U+2028/U+2029 as \u2028/\u2029, so no string
// inside can close the script element, open an HTML comment or break a JavaScript string.
// The result parses back to the same value. A value holding text that is not valid UTF-8 cannot
// be encoded and gives "null".
std::string jsonForScript(const nlohmann::json& value);

}  // namespace welmora
