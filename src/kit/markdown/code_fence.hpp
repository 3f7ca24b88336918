#pragma once
// A fenced code block's info string: "lang:file.ext {1,3-5} anything else".
#include <optional>
#include <string>
#include <string_view>

namespace welmora {

struct CodeFence {
    std::string language;                  // may be empty; case kept
    std::optional<std::string> fileName;   // after the first ":" of the first word
    std::optional<std::string> highlight;  // the text between "{" and "}", as written

    static CodeFence parse(std::string_view info);
    friend bool operator==(const CodeFence&, const CodeFence&) = default;
};

}  // namespace welmora
