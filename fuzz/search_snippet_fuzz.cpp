// A search hit's snippet read as prose, as the sidebar shows it under the hit's title: the index
// cuts a note's Markdown anywhere and marks its cuts with an ellipsis, so every mark may be left
// open. The input is the snippet; it is read as it is and once more cut at both ends.
//
// Properties: UTF-8 stays UTF-8 (a label takes nothing else); the text is one line with one space
// between words and none at its ends; cost that grows with the snippet's size, not faster: within
// the budget per byte of the snippets before it and, for a large one, at about the same cost per
// byte when it is repeated over (cost_budget.hpp).
#include "kit/markdown/search_snippet.hpp"
#include "kit/support/text.hpp"
#include "support/cost_budget.hpp"
#include "support/fuzz_check.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace welmora;
using fuzz::require;

void checkShown(std::string_view snippet, std::string_view shown) {
    const std::string context = fuzz::excerpt(snippet);
    if (text::isValidUTF8(snippet)) require(text::isValidUTF8(shown), "UTF-8 stays UTF-8", context);
    for (char c : shown) {
        require(c != '\n' && c != '\r' && c != '\t' && c != '\f' && c != '\v', "the text is one line",
                context + "\nshown: " + fuzz::excerpt(shown));
    }
    require(shown.find("  ") == std::string_view::npos, "one space between words", context + "\nshown: " + fuzz::excerpt(shown));
    require(!shown.starts_with(' ') && !shown.ends_with(' '), "no space at the ends", context + "\nshown: " + fuzz::excerpt(shown));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::CostBudget budget;
    const std::string_view snippet(reinterpret_cast<const char*>(data), size);

    budget.run("reading a snippet as prose", snippet, [&](std::string_view text) {
        checkShown(text, MarkdownText::snippetText(text));
        const std::string cut = "\u2026" + std::string(text) + "\u2026";
        checkShown(cut, MarkdownText::snippetText(cut));
    });
    budget.runGrowth("reading a snippet as prose", snippet, [&](std::string_view text) {
        const std::string shown = MarkdownText::snippetText(text);
        require(shown.size() <= text.size() * 2 + 8, "the text is about the snippet's size", fuzz::excerpt(text));
    });
    return 0;
}
