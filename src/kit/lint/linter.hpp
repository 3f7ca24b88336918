#pragma once
// The vault linter: unresolved wikilinks, notes with no links in or out, tags that look like
// typos of a more used tag or that only one note uses, untagged notes and, against the vault's
// vocabulary, unknown, missing and deprecated tags. It reads no file and keeps nothing: it works
// on the vault's note list and on link and tag indexes the caller built from the same vault.
#include "kit/lint/lint_finding.hpp"
#include "kit/vault/lint_schema.hpp"

#include <cstddef>
#include <string_view>
#include <vector>

namespace welmora {

class Vault;
class LinkIndex;
class TagIndex;

namespace Linter {

// The findings in the order of the passes: unresolved links, orphan notes, typos and tags used
// once, untagged notes, unknown tags, missing required tags, deprecated tags. Never fails.
std::vector<LintFinding> lint(const Vault& vault, const LinkIndex& linkIndex, const TagIndex& tagIndex,
                              const LintSchema& schema);

// Levenshtein distance over user-perceived characters, canonically equivalent ones being equal.
std::size_t editDistance(std::string_view a, std::string_view b);

}  // namespace Linter

}  // namespace welmora
