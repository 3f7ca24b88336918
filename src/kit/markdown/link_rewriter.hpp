#pragma once
// Rewrites the wikilinks and embeds that name a renamed or moved note in one note's text.
#include "kit/support/error.hpp"

#include <set>
#include <string>
#include <string_view>

namespace welmora {

// The new target cannot be written inside a wikilink without changing what the link means.
class InvalidLinkTargetError : public Error {
public:
    using Error::Error;
};

namespace LinkRewriter {

struct RenameResult {
    std::string content;
    int replacements = 0;

    friend bool operator==(const RenameResult&, const RenameResult&) = default;
};

// Replaces the target of every wikilink and embed whose trimmed, lowercased target is one of
// `oldTargets` (given trimmed and lowercased) with `newTarget`, keeping heading, block id and
// alias. Code spans and fenced code blocks are left alone. Throws InvalidLinkTargetError, before
// touching anything, when `newTarget` could not stand as a link target ("]]", "[[", "|", "#",
// a line break, a closing bracket at its end, or nothing but spaces).
RenameResult rename(std::string_view content, const std::set<std::string, std::less<>>& oldTargets,
                    std::string_view newTarget);

}  // namespace LinkRewriter

}  // namespace welmora
