#pragma once
// A first draft for a new note that another note links to: one model call for a one-sentence
// summary and a few tags, and the text the new note starts with.
#include "kit/vault/lint_schema.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace welmora {

class LLMProvider;

struct StubDraft {
    std::string summary;            // may be empty when tags are not
    std::vector<std::string> tags;  // normalized, distinct, ascending; may be empty when summary is not

    friend bool operator==(const StubDraft&, const StubDraft&) = default;
};

// {"summary", "tags"}; both keys are required when read.
void to_json(nlohmann::json& json, const StubDraft& draft);
void from_json(const nlohmann::json& json, StubDraft& draft);

namespace StubDrafter {

// The model's summary and tags for a new note titled `title`, from the full text of the note
// that links to it. Never fails: a failed call, or an answer with neither a summary nor a usable
// tag, gives nothing. Tags such as "node.js", "c++" or "c#" are kept; only text that is no tag
// (see isTag) is dropped.
std::optional<StubDraft> draft(std::string_view title, std::string_view context, const LintSchema& schema,
                               const LLMProvider& client);

// The new note's text: a frontmatter "tags" line when the draft has tags, the heading, and the
// summary when there is one. Plain tags are written as they are, any other tag double-quoted
// (see yamlTag), so no tag can add or break keys.
std::string noteContent(std::string_view title, const std::optional<StubDraft>& draft);

std::string systemPrompt(const LintSchema& schema);
nlohmann::json tool();

// Whether a normalized tag is written into the YAML flow list without quotes: only letters,
// marks, digits, "-", "_" and "/".
bool isPlainTag(std::string_view tag);

// Whether a normalized text is a tag: not empty, and without line breaks or other control
// characters.
bool isTag(std::string_view tag);

// A tag as an element of the frontmatter's "tags" flow list: plain when it is a plain tag that
// YAML reads back as itself, else double-quoted ("node.js", "c++", "2024", "yes").
std::string yamlTag(std::string_view tag);

}  // namespace StubDrafter

}  // namespace welmora
