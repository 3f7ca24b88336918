#pragma once
// Applies many replacements to a text in one pass, so rewriting thousands of tags or links costs
// one copy of the text instead of one per replacement.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace welmora::WebIngest {

struct Replacement {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string text;
};

// `replacements` are byte ranges of `original`, in ascending order and not overlapping.
inline std::string splice(std::string_view original, const std::vector<Replacement>& replacements) {
    std::string out;
    out.reserve(original.size());
    std::size_t copied = 0;
    for (const auto& r : replacements) {
        out.append(original.substr(copied, r.begin - copied));
        out.append(r.text);
        copied = r.end;
    }
    out.append(original.substr(copied));
    return out;
}

}  // namespace welmora::WebIngest
