#pragma once
// A vault's tag vocabulary, kept under the key "lint" of the frontmatter of the root index note:
// the tags notes may carry, the tags of which every note needs one, and deprecated tags with
// their canonical replacements. All tags are held normalized.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace welmora {

class Vault;

struct LintSchema {
    std::vector<std::string> allowedTags;
    std::vector<std::string> requireOneOf;
    std::map<std::string, std::string> aliases;  // deprecated tag -> canonical tag

    static const LintSchema& empty();
    bool isEmpty() const { return allowedTags.empty() && requireOneOf.empty() && aliases.empty(); }

    // Reads the vocabulary of the vault's root index note. Every problem of the note gives the
    // empty schema (a missing or malformed part leaves only that part empty); a note that cannot
    // be read for want of descriptors or memory throws IOError (isTemporary), as a lint without
    // the vault's vocabulary would report other findings than the vault has.
    static LintSchema fromVault(const Vault& vault);

    // Whether `tag` equals one of `entries` or is nested under one ("project/alpha" under "project").
    static bool matches(std::string_view tag, const std::vector<std::string>& entries);

    friend bool operator==(const LintSchema&, const LintSchema&) = default;
};

}  // namespace welmora
