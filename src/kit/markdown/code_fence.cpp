/*
 * Splits a fenced code block's info string into a language, an optional file name and an optional
 * highlight spec, each taken from the trimmed text.
 */
#include "kit/markdown/code_fence.hpp"

#include "kit/support/text.hpp"

namespace welmora {

CodeFence CodeFence::parse(std::string_view info) {
    CodeFence fence;
    std::string_view s = text::trimView(info);
    if (s.empty()) return fence;
    std::string rest(s);
    const std::size_t open = rest.find('{');
    if (open != std::string::npos) {
        // This is the first "}" anywhere, and it must follow the "{". The braced part is cut out
        // and the text around it is joined: "{2} rs:main.rs" gives highlight "2", language "rs"
        // and file name "main.rs".
        const std::size_t close = rest.find('}');
        if (close != std::string::npos && close > open) {
            std::string_view inner = text::trimView(std::string_view(rest).substr(open + 1, close - open - 1));
            if (!inner.empty()) fence.highlight = std::string(inner);
            rest = std::string(text::trimView(rest.substr(0, open) + rest.substr(close + 1)));
        }
    }
    std::string_view word(rest);
    if (const std::size_t space = word.find(' '); space != std::string_view::npos) word = word.substr(0, space);
    // Only the first word counts. "c:" gives language "c" and no file name.
    if (const std::size_t colon = word.find(':'); colon != std::string_view::npos) {
        fence.language = std::string(word.substr(0, colon));
        if (colon + 1 < word.size()) fence.fileName = std::string(word.substr(colon + 1));
    } else {
        fence.language = std::string(word);
    }
    return fence;
}

}  // namespace welmora
