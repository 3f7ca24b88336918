#pragma once
// Wikilinks ([[Target#Heading|Alias]], ![[Embed]]) and the scanner that cuts text into
// literal pieces and links.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace welmora {

struct Wikilink {
    std::string target;
    std::optional<std::string> heading;
    std::optional<std::string> blockRef;
    std::optional<std::string> alias;
    bool isEmbed = false;
    std::string raw;

    // Alias when non-empty, else target when non-empty, else heading, else block id, else "".
    std::string displayText() const;
    // An embed whose target's extension (lowercased) is an image extension.
    bool embedsImage() const;
    static const std::set<std::string, std::less<>>& imageExtensions();

    friend bool operator==(const Wikilink&, const Wikilink&) = default;
};

// Output element of the scanner: a literal piece of text or a link.
using InlineToken = std::variant<std::string, Wikilink>;

namespace WikilinkScanner {
// Literal pieces and links in input order; concatenating text pieces and links' raw gives the input.
std::vector<InlineToken> scan(std::string_view text);
}  // namespace WikilinkScanner

}  // namespace welmora
