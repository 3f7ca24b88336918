/*
 * Drafts a stub note for a title that another note links to. draft asks the model for one summary
 * sentence and tags, using a prompt that lists the schema's allowed tags. It normalizes the
 * returned tags through LintAdvisor and keeps only those isTag accepts. noteContent renders the
 * draft as a frontmatter tag list, a heading and the summary. to_json and from_json convert
 * StubDraft and require both keys on read.
 */
#include "kit/ai/stub_drafter.hpp"

#include "kit/ai/lint_advisor.hpp"
#include "kit/ai/llm_provider.hpp"
#include "kit/markdown/yaml_scalar.hpp"
#include "kit/support/text.hpp"
#include "kit/support/json_read.hpp"

#include <exception>

namespace welmora {

void to_json(nlohmann::json& json, const StubDraft& draft) {
    json = {{"summary", draft.summary}, {"tags", draft.tags}};
}

void from_json(const nlohmann::json& json, StubDraft& draft) {
    // Filling a fresh object and assigning only at the end means a missing key throws and leaves
    // `draft` untouched.
    StubDraft out;
    json.at("summary").get_to(out.summary);
    json.at("tags").get_to(out.tags);
    draft = std::move(out);
}

namespace StubDrafter {

std::string systemPrompt(const LintSchema& schema) {
    std::string prompt =
        "You draft a stub for a NEW wiki note titled by the user, which another note links to. From the referencing "
        "context, write ONE neutral sentence describing what this note is about \u2014 only what the context implies, "
        "never invented specifics \u2014 and suggest 1\u20133 classification tags.";
    // With no vocabulary the prompt sets no tag restriction at all.
    if (!schema.allowedTags.empty()) {
        prompt += "\n\nChoose tags ONLY from this vocabulary (or a nested child): ";
        for (std::size_t i = 0; i < schema.allowedTags.size(); ++i) {
            if (i > 0) prompt += ", ";
            prompt += "#" + schema.allowedTags[i];
        }
        prompt += ".";
    }
    return prompt;
}

nlohmann::json tool() {
    return {
        {"name", "draft_stub"},
        {"description", "Draft a one-sentence summary and tags for the new note."},
        {"input_schema",
         {{"type", "object"},
          {"properties",
           {{"summary", {{"type", "string"}, {"description", "One neutral sentence; grounded in the context."}}},
            {"tags",
             {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", "1\u20133 tags, lowercase, no #."}}}}}}},
    };
}

// Only letters, digits, "-", "_" and "/" pass; invalid UTF-8 decodes to U+FFFD and fails. Example:
// "project/alpha-2" passes, "c++" does not.
bool isPlainTag(std::string_view tag) {
    if (tag.empty()) return false;
    std::size_t pos = 0;
    while (pos < tag.size()) {
        const char32_t c = text::decodeUTF8(tag, pos);
        if (c == '-' || c == '_' || c == '/') continue;
        if (c == 0xFFFD || !text::isAlphanumeric(c)) return false;
    }
    return true;
}

bool isTag(std::string_view tag) {
    if (tag.empty()) return false;
    std::size_t pos = 0;
    while (pos < tag.size()) {
        const char32_t c = text::decodeUTF8(tag, pos);
        // Rejects C0 controls, DEL and the C1 range, plus the line and paragraph separators.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) return false;
    }
    return true;
}

std::string yamlTag(std::string_view tag) {
    // A tag is written bare only when it is plain and YAML reads it back unchanged inside a flow
    // list; "c++" is written double-quoted instead.
    if (isPlainTag(tag) && YAMLScalar::readsBackPlain(tag, YAMLScalar::Context::flowList)) return std::string(tag);
    return YAMLScalar::doubleQuoted(tag);
}

std::optional<StubDraft> draft(std::string_view title, std::string_view context, const LintSchema& schema,
                               const LLMProvider& client) {
    const std::string userText = "New note title: " + std::string(title) +
                                 "\n\nReferencing note (for context only \u2014 do not copy it):\n\n" + std::string(context);
    LLMToolCall call;
    try {
        call = client.callTool(systemPrompt(schema), tool(), userText);
    } catch (const std::exception&) {
        // Any error from the call means no draft, and noteContent then writes only the heading.
        return std::nullopt;
    }
    const nlohmann::json& input = call.input;
    if (!input.is_object()) return std::nullopt;

    StubDraft result;
    if (const std::string* summary = json_read::string(input, "summary")) result.summary = *summary;
    // Whatever type "tags" has goes to normalizedTags; entries that are not tags after normalizing
    // are dropped.
    if (const nlohmann::json* tags = json_read::member(input, "tags")) {
        for (std::string& tag : LintAdvisor::normalizedTags(*tags)) {
            if (isTag(tag)) result.tags.push_back(std::move(tag));
        }
    }
    // An answer with neither a summary nor a usable tag counts as no draft.
    if (result.summary.empty() && result.tags.empty()) return std::nullopt;
    return result;
}

std::string noteContent(std::string_view title, const std::optional<StubDraft>& draft) {
    std::string out;
    if (draft) {
        std::string tags;
        for (const std::string& tag : draft->tags) {
            // Tags are checked again because a draft can also arrive through from_json without
            // draft's filtering.
            if (!isTag(tag)) continue;
            if (!tags.empty()) tags += ", ";
            tags += yamlTag(tag);
        }
        // Without any valid tag no frontmatter is written. Example: title "Rust", tags ["lang"],
        // summary "A language." gives "---\ntags: [lang]\n---\n# Rust\n\nA language.\n".
        if (!tags.empty()) out += "---\ntags: [" + tags + "]\n---\n";
    }
    out += "# " + std::string(title) + "\n\n";
    if (draft && !draft->summary.empty()) out += draft->summary + "\n";
    return out;
}

}  // namespace StubDrafter

}  // namespace welmora
