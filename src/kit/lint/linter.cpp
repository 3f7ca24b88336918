/*
 * Runs the vault linter as independent passes that each append to one shared vector, in the fixed
 * order lint calls them; the schema decides which vocabulary passes run. Link passes ask the link
 * index to resolve each note's outgoing wikilinks, and tag passes read counts and per-note tags
 * from the tag index. Tag typos are found by an edit distance over grapheme clusters put in NFC,
 * so a precomposed and a decomposed accented letter count as one equal character.
 */
#include "kit/lint/linter.hpp"

#include "kit/support/text.hpp"
#include "kit/vault/link_index.hpp"
#include "kit/vault/tag_index.hpp"
#include "kit/vault/vault.hpp"

#include <algorithm>
#include <utility>

namespace welmora::Linter {

namespace {

using Severity = LintFinding::Severity;

// User-perceived characters in composed form, so canonically equivalent ones compare equal.
std::vector<std::string> characters(std::string_view s) {
    std::vector<std::string> out;
    // Each grapheme is normalized on its own, so one list entry stands for one user-perceived
    // character.
    for (std::string_view g : text::graphemes(s)) out.push_back(text::nfc(g));
    return out;
}

// Levenshtein distance with two rows of integers.
std::size_t distance(const std::vector<std::string>& x, const std::vector<std::string>& y) {
    // An empty side costs one insertion per character of the other, which also keeps the row loop
    // from running on zero columns.
    if (x.empty()) return y.size();
    if (y.empty()) return x.size();
    std::vector<std::size_t> previous(y.size() + 1);
    std::vector<std::size_t> current(y.size() + 1);
    for (std::size_t j = 0; j <= y.size(); ++j) previous[j] = j;
    for (std::size_t i = 1; i <= x.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= y.size(); ++j) {
            // Equal characters carry the diagonal over; otherwise the cell is one more than the
            // cheapest of substitution, deletion or insertion. Example: "tag" against "tags" ends
            // the last row at 1.
            current[j] = x[i - 1] == y[j - 1] ? previous[j - 1]
                                               : 1 + std::min({previous[j - 1], previous[j], current[j - 1]});
        }
        // After the swap, previous holds the row just finished, which is why the result is read
        // from previous rather than current.
        std::swap(previous, current);
    }
    return previous[y.size()];
}

// "×", "→" and "—" as the messages write them.
constexpr std::string_view kTimes = "\u00d7";
constexpr std::string_view kArrow = "\u2192";
constexpr std::string_view kDash = "\u2014";

LintFinding finding(std::string rule, Severity severity, std::optional<std::string> path, std::string message,
                    std::optional<std::string> suggestion = std::nullopt) {
    return LintFinding{std::move(rule), severity, std::move(path), std::move(message), std::move(suggestion)};
}

void unresolvedLinks(const Vault& vault, const LinkIndex& links, std::vector<LintFinding>& out) {
    for (const Note& note : vault.notes()) {
        for (const Wikilink& link : links.outgoingLinks(note)) {
            // Links with an empty target are skipped rather than reported.
            if (link.target.empty()) continue;
            if (links.resolve(link.target, &note)) continue;
            out.push_back(finding("unresolved-link", Severity::warning, note.relativePath,
                                  "Unresolved link [[" + link.target + "]]"));
        }
    }
}

void orphanNotes(const Vault& vault, const LinkIndex& links, std::vector<LintFinding>& out) {
    for (const Note& note : vault.notes()) {
        // The root index note is never reported as an orphan.
        if (note.isRootIndex()) continue;
        const auto& outgoing = links.outgoingLinks(note);
        // Only links that resolve count as going out: a note whose links are all unresolved is
        // still an orphan when nothing links to it.
        const bool linksOut = std::any_of(outgoing.begin(), outgoing.end(), [&](const Wikilink& link) {
            return !link.target.empty() && links.resolve(link.target, &note).has_value();
        });
        if (linksOut || !links.backlinks(note).empty()) continue;
        out.push_back(finding("orphan-note", Severity::info, note.relativePath,
                              "No links in or out " + std::string(kDash) + " consider linking it from somewhere"));
    }
}

void typosAndOrphanTags(const TagIndex& tags, std::vector<LintFinding>& out) {
    const std::vector<TagCount> counts = tags.tagCounts();
    // Each tag is cut into characters once; lengths that differ by more than one cannot be at
    // distance one, so most pairs are passed over without a distance computation.
    std::vector<std::vector<std::string>> chars;
    chars.reserve(counts.size());
    for (const TagCount& entry : counts) chars.push_back(characters(entry.tag));
    for (std::size_t r = 0; r < counts.size(); ++r) {
        const TagCount& rare = counts[r];
        // Only tags with a count of at most one are checked, and each gets exactly one finding,
        // either tag-typo or orphan-tag.
        if (rare.count > 1) continue;
        const TagCount* other = nullptr;
        for (std::size_t c = 0; c < counts.size(); ++c) {
            const TagCount& candidate = counts[c];
            // A candidate must be used more than the rare tag. The first one in tagCounts order at
            // distance one is taken, so that order decides which tag is suggested.
            if (candidate.tag == rare.tag || candidate.count <= rare.count) continue;
            const std::size_t lr = chars[r].size(), lc = chars[c].size();
            if ((lr > lc ? lr - lc : lc - lr) > 1) continue;
            if (distance(chars[r], chars[c]) == 1) {
                other = &candidate;
                break;
            }
        }
        if (other) {
            out.push_back(finding("tag-typo", Severity::warning, std::nullopt,
                                  "#" + rare.tag + " (" + std::string(kTimes) + std::to_string(rare.count) +
                                      ") looks like a typo of #" + other->tag + " (" + std::string(kTimes) +
                                      std::to_string(other->count) + ")",
                                  "Rename #" + rare.tag + " " + std::string(kArrow) + " #" + other->tag + "?"));
        } else {
            out.push_back(finding("orphan-tag", Severity::info, std::nullopt, "#" + rare.tag + " is used by only one note"));
        }
    }
}

void untaggedNotes(const Vault& vault, const TagIndex& tags, std::vector<LintFinding>& out) {
    for (const Note& note : vault.notes()) {
        if (note.isRootIndex()) continue;
        if (tags.tags(note).empty()) out.push_back(finding("untagged-note", Severity::info, note.relativePath, "No tags"));
    }
}

void unknownTags(const TagIndex& tags, const LintSchema& schema, std::vector<LintFinding>& out) {
    for (const TagCount& entry : tags.tagCounts()) {
        // A tag listed in aliases is skipped here even when not allowed, because deprecatedTags
        // reports it per note.
        if (LintSchema::matches(entry.tag, schema.allowedTags)) continue;
        if (schema.aliases.contains(entry.tag)) continue;  // reported as deprecated instead
        out.push_back(finding("unknown-tag", Severity::warning, std::nullopt,
                              "#" + entry.tag + " is not in the allowed vocabulary"));
    }
}

void missingRequiredTags(const Vault& vault, const TagIndex& tags, const LintSchema& schema,
                         std::vector<LintFinding>& out) {
    std::string required;
    // Builds a list such as "#project, #area" once, shared by every message of this pass.
    for (const std::string& tag : schema.requireOneOf) {
        if (!required.empty()) required += ", ";
        required += "#" + tag;
    }
    for (const Note& note : vault.notes()) {
        if (note.isRootIndex()) continue;
        const auto noteTags = tags.tags(note);
        // Each of the note's tags is matched against the required list through
        // LintSchema::matches, so the same matching rule as the allowed vocabulary applies.
        const bool hasOne = std::any_of(noteTags.begin(), noteTags.end(), [&](const std::string& tag) {
            return LintSchema::matches(tag, schema.requireOneOf);
        });
        if (!hasOne) {
            out.push_back(finding("missing-required-tag", Severity::warning, note.relativePath,
                                  "Missing a required tag (one of " + required + ")"));
        }
    }
}

void deprecatedTags(const Vault& vault, const TagIndex& tags, const LintSchema& schema, std::vector<LintFinding>& out) {
    for (const Note& note : vault.notes()) {
        // One finding per note and per deprecated tag, so a tag used in five notes gives five
        // findings, each with its rename suggestion.
        for (const std::string& tag : tags.tags(note)) {
            auto alias = schema.aliases.find(tag);
            if (alias == schema.aliases.end()) continue;
            out.push_back(finding("deprecated-tag", Severity::warning, note.relativePath,
                                  "#" + tag + " is deprecated; canonical is #" + alias->second,
                                  "Rename #" + tag + " " + std::string(kArrow) + " #" + alias->second));
        }
    }
}

}  // namespace

std::vector<LintFinding> lint(const Vault& vault, const LinkIndex& linkIndex, const TagIndex& tagIndex,
                              const LintSchema& schema) {
    std::vector<LintFinding> out;
    unresolvedLinks(vault, linkIndex, out);
    orphanNotes(vault, linkIndex, out);
    typosAndOrphanTags(tagIndex, out);
    // With a required vocabulary, missing-required-tag takes the place of untagged-note, so a note
    // with no tags is reported once, not twice.
    if (schema.requireOneOf.empty()) untaggedNotes(vault, tagIndex, out);
    if (!schema.allowedTags.empty()) unknownTags(tagIndex, schema, out);
    if (!schema.requireOneOf.empty()) missingRequiredTags(vault, tagIndex, schema, out);
    if (!schema.aliases.empty()) deprecatedTags(vault, tagIndex, schema, out);
    return out;
}

// The same computation the typo pass uses, so callers get distances that agree with tag-typo
// findings.
std::size_t editDistance(std::string_view a, std::string_view b) { return distance(characters(a), characters(b)); }

}  // namespace welmora::Linter
