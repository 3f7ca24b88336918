#pragma once
// Wikilinks ([[Target#Heading|Alias]], ![[Embed]]) and the scanner that cuts text into
// literal pieces and links.
#include "kit/support/character_probe.hpp"

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace welmora {

// The text a link shows, from its parts (held as strings or as views): the alias when non-empty,
// else the target when non-empty, else the heading, else the block id, else "".
template <typename Part>
std::string_view wikilinkShownText(std::string_view target, const std::optional<Part>& heading, const std::optional<Part>& blockRef,
                                   const std::optional<Part>& alias) {
    if (alias && !alias->empty()) return *alias;
    if (!target.empty()) return target;
    if (heading) return *heading;
    if (blockRef) return *blockRef;
    return {};
}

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
// A link found in a text: it spans the bytes [begin, end), which link.raw holds.
struct Match {
    std::size_t begin = 0;
    std::size_t end = 0;
    Wikilink link;
};
// The first link in the probe's text starting at or after `from` (an embed's "!" included), or
// none. Stepping on from each match's end finds the links scan() finds, without the literal pieces.
std::optional<Match> next(const text::CharacterProbe& probe, std::size_t from);
// Where the link next() finds stands, and whether it is an embed, without making the link.
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool isEmbed = false;
};
std::optional<Span> nextSpan(const text::CharacterProbe& probe, std::size_t from);
// What next() finds, its parts as views into the probe's text, without making the link's
// strings: for a caller that only looks at them.
struct Parts {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool isEmbed = false;
    std::string_view target;
    std::optional<std::string_view> heading;
    std::optional<std::string_view> blockRef;
    std::optional<std::string_view> alias;
    // What Wikilink::displayText() gives for the link made of these parts.
    std::string_view displayText() const;
};
std::optional<Parts> nextParts(const text::CharacterProbe& probe, std::size_t from);
// The parts of a text that next() finds to be one whole link, from its first byte to its last
// (as a link's raw text kept on its own is), without looking for the link again: what
// nextParts() gives for such a text. For any other text the answer means nothing.
std::optional<Parts> partsOfWholeLink(std::string_view raw);
// Literal pieces and links in input order; concatenating text pieces and links' raw gives the input.
std::vector<InlineToken> scan(std::string_view text);
}  // namespace WikilinkScanner

}  // namespace welmora
