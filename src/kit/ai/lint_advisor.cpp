/*
 * Asks a model for tags for notes and turns its tool answers into suggestions, along with the JSON
 * form of a suggestion. suggestTags builds the system prompt and tool definition once. For each of
 * the first `limit` paths it then reads the note, cuts off its frontmatter, and makes one callTool
 * with the title and body. Calls run one after another. A failed call is counted in the optional
 * report and skips only that note. Tags from each answer go through normalizedTags, and a note
 * with none gives no suggestion.
 */
#include "kit/ai/lint_advisor.hpp"

#include "kit/ai/llm_provider.hpp"
#include "kit/markdown/frontmatter.hpp"
#include "kit/support/files.hpp"
#include "kit/markdown/tag.hpp"
#include "kit/vault/vault.hpp"
#include "kit/support/json_read.hpp"

#include <algorithm>
#include <exception>
#include <set>

namespace welmora {

void to_json(nlohmann::json& json, const LintSuggestion& suggestion) {
    // The "rationale" key is written only when the suggestion has one, so a round trip through
    // from_json keeps it absent.
    json = {{"path", suggestion.path}, {"suggestedTags", suggestion.suggestedTags}};
    if (suggestion.rationale) json["rationale"] = *suggestion.rationale;
}

void from_json(const nlohmann::json& json, LintSuggestion& suggestion) {
    // Reading into a fresh value and assigning at the end leaves `suggestion` untouched when at()
    // or get_to throws on a missing or mistyped key. A null rationale reads as absent, like a
    // missing one.
    LintSuggestion out;
    json.at("path").get_to(out.path);
    json.at("suggestedTags").get_to(out.suggestedTags);
    if (auto it = json.find("rationale"); it != json.end() && !it->is_null()) out.rationale = it->get<std::string>();
    suggestion = std::move(out);
}

namespace LintAdvisor {

namespace {

// Prefixes each tag with "#" and joins them with ", ": {"project","area/work"} gives "#project,
// #area/work", and an empty list gives "".
std::string hashList(const std::vector<std::string>& tags) {
    std::string out;
    for (const std::string& tag : tags) {
        if (!out.empty()) out += ", ";
        out += "#" + tag;
    }
    return out;
}

}  // namespace

std::string systemPrompt(const LintSchema& schema) {
    std::string prompt =
        "You classify a note by proposing 1\u20134 tags that capture its topic/type. Tags are lowercase, hyphenated, "
        "optionally nested with `/`. Choose tags that group this note with similar notes.";
    // Each vocabulary paragraph is added only for a non-empty list, so an empty schema leaves just
    // the base instruction.
    if (!schema.allowedTags.empty()) {
        prompt += "\n\nChoose ONLY from this allowed vocabulary (or a nested child of one): " + hashList(schema.allowedTags) + ".";
    }
    if (!schema.requireOneOf.empty()) {
        prompt += "\n\nThe note MUST get at least one of these type tags: " + hashList(schema.requireOneOf) + ".";
    }
    return prompt;
}

// Only "tags" is required; "rationale" is optional, and suggestTags reads it only when it is a
// non-empty string.
nlohmann::json tool(const LintSchema&) {
    return {
        {"name", "suggest_tags"},
        {"description", "Propose classification tags for the note."},
        {"input_schema",
         {{"type", "object"},
          {"required", {"tags"}},
          {"properties",
           {{"tags",
             {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", "1\u20134 tags (lowercase, no leading #)."}}},
            {"rationale", {{"type", "string"}, {"description", "One short sentence on why."}}}}}}},
    };
}

std::vector<std::string> normalizedTags(const nlohmann::json& tags) {
    // The set both removes duplicates after normalizing and sorts: ["#Work", "work", 3, ""] gives
    // ["work"], since the number is skipped and the empty tag is dropped.
    std::set<std::string> distinct;  // byte order of UTF-8 is the order of the scalar values
    if (tags.is_array()) {
        for (const nlohmann::json& element : tags) {
            if (!element.is_string()) continue;
            std::string tag = Tag::normalize(element.get<std::string>());
            if (!tag.empty()) distinct.insert(std::move(tag));
        }
    }
    return {distinct.begin(), distinct.end()};
}

std::vector<LintSuggestion> suggestTags(const std::vector<std::string>& paths, const Vault& vault,
                                        const LintSchema& schema, const LLMProvider& client, std::size_t limit,
                                        CallReport* report) {
    const std::string system = systemPrompt(schema);
    const nlohmann::json toolDefinition = tool(schema);
    std::vector<LintSuggestion> out;
    // At most min(limit, paths.size()) paths are tried, so a limit of 0 makes no call.
    const std::size_t count = std::min(limit, paths.size());
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& path = paths[i];
        const Note* note = vault.note(path);
        // Unknown paths and unreadable files are skipped before a call is counted, so report->made
        // counts only calls actually attempted.
        if (!note) continue;
        auto content = files::readTextFileIfReadable(note->url);
        if (!content) continue;
        // Only the body after the frontmatter is sent, preceded by the note's name.
        const std::string userText = "Note title: " + note->name() + "\n\n" + Frontmatter::split(*content).body;

        LLMToolCall call;
        // `made` is counted before the call, so made minus failed is the number of calls that
        // returned.
        if (report) ++report->made;
        try {
            call = client.callTool(system, toolDefinition, userText);
        } catch (const std::exception& e) {
            // A failed call only leaves this note without a suggestion.
            if (report) {
                ++report->failed;
                // Each failure overwrites the text, so only the last error survives the run.
                report->lastError = e.what();
            }
            continue;
        }
        const nlohmann::json& input = call.input;
        const nlohmann::json* tagsMember = json_read::member(input, "tags");
        std::vector<std::string> tags = tagsMember ? normalizedTags(*tagsMember) : std::vector<std::string>{};
        // A missing "tags" member or an answer with no usable tag skips the note, which keeps
        // suggestedTags non-empty.
        if (tags.empty()) continue;
        std::optional<std::string> rationale;
        // An empty rationale is treated as absent.
        if (const std::string* given = json_read::string(input, "rationale"); given && !given->empty()) rationale = *given;
        out.push_back(LintSuggestion{path, std::move(tags), std::move(rationale)});
    }
    return out;
}

}  // namespace LintAdvisor

}  // namespace welmora
