#pragma once
// Tag suggestions from a language model, one note and one call at a time, steered by the vault's
// tag vocabulary. It only proposes: nothing is written to the notes.
#include "kit/vault/lint_schema.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace welmora {

class Vault;
class LLMProvider;

struct LintSuggestion {
    std::string path;                        // as the caller gave it
    std::vector<std::string> suggestedTags;  // normalized, distinct, ascending; never empty
    std::optional<std::string> rationale;    // absent when the model gave none or an empty one

    friend bool operator==(const LintSuggestion&, const LintSuggestion&) = default;
};

// {"path", "suggestedTags", "rationale"?}; an absent rationale is left out and a missing key reads as absent.
void to_json(nlohmann::json& json, const LintSuggestion& suggestion);
void from_json(const nlohmann::json& json, LintSuggestion& suggestion);

namespace LintAdvisor {

// What became of the model calls of one run, for a caller that says why it got no answer.
struct CallReport {
    std::size_t made = 0;
    std::size_t failed = 0;
    std::string lastError{};  // the text of the last failed call's error
};

// Suggestions for the first `limit` paths, in their order, one model call after another. An
// unknown path, an unreadable note, a failed call or an answer without usable tags skips that
// note; a note that cannot be read for want of descriptors or memory throws IOError
// (isTemporary), where it would pass for a note the model had nothing to say about. When
// `report` is given, the calls and their failures are counted into it.
std::vector<LintSuggestion> suggestTags(const std::vector<std::string>& paths, const Vault& vault,
                                        const LintSchema& schema, const LLMProvider& client, std::size_t limit,
                                        CallReport* report = nullptr);

std::string systemPrompt(const LintSchema& schema);
nlohmann::json tool(const LintSchema& schema);

// The tags of a tool answer's array: trimmed, one leading "#" and "/" or spaces at the ends
// removed, lowercased; empty ones and non-strings dropped; distinct and in ascending order.
// Anything but an array gives none.
std::vector<std::string> normalizedTags(const nlohmann::json& tags);

}  // namespace LintAdvisor

}  // namespace welmora
