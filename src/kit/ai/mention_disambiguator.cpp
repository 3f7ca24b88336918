/*
 * Filters unlinked mentions through one language-model call. filter reads the note file and builds
 * a prompt from its body, without frontmatter, and the quoted candidate names. It sends the prompt
 * with systemPrompt and the confirm_mentions tool. The returned titles are matched to mention
 * names after lowercasing and NFC normalization. Any failure before an answer returns the input
 * unchanged.
 */
#include "kit/ai/mention_disambiguator.hpp"

#include "kit/ai/llm_provider.hpp"
#include "kit/markdown/frontmatter.hpp"
#include "kit/support/files.hpp"
#include "kit/support/text.hpp"
#include "kit/vault/note.hpp"
#include "kit/support/json_read.hpp"

#include <exception>
#include <unordered_set>

namespace welmora::MentionDisambiguator {

const char* const systemPrompt =
    "You review candidate wiki-links. You're given a note's text and a list of titles of OTHER notes that appear as "
    "plain words in it. For each title, decide whether the occurrence is a genuine reference to that note, or just "
    "incidental use of the word (a homonym, a common word, a coincidence). Return ONLY the titles that are genuine "
    "references, exactly as given. When unsure, keep it.";

nlohmann::json tool() {
    return {
        {"name", "confirm_mentions"},
        {"description", "Return the candidate titles that are genuine references."},
        {"input_schema",
         {{"type", "object"},
          {"properties",
           {{"links",
             {{"type", "array"},
              {"items", {{"type", "string"}}},
              {"description", "The subset of candidate titles that genuinely reference the note."}}}}},
          {"required", {"links"}}}},
    };
}

std::vector<Mention> filter(const std::vector<Mention>& mentions, const Note& note, const LLMProvider& client) {
    if (mentions.empty()) return mentions;
    auto content = files::tryReadTextFile(note.url);
    // An unreadable note makes no call and keeps every mention.
    if (!content) return mentions;

    // Only the body goes to the model; the frontmatter is split off first.
    std::string userText = "Note text:\n\n" + Frontmatter::split(*content).body +
                           "\n\nCandidate note titles that appear as plain text above: ";
    for (std::size_t i = 0; i < mentions.size(); ++i) {
        if (i > 0) userText += ", ";
        userText += "\"" + mentions[i].name + "\"";
    }
    userText += ".\nReturn only the titles whose occurrence is a genuine reference to that note.";

    LLMToolCall call;
    try {
        call = client.callTool(systemPrompt, tool(), userText);
    } catch (const std::exception&) {
        return mentions;  // no answer: nothing is taken away
    }

    std::unordered_set<std::string> confirmed;
    // An answer without a "links" array leaves the set empty, so every mention is dropped rather
    // than kept.
    if (const nlohmann::json* links = json_read::array(call.input, "links")) {
        for (const nlohmann::json& title : *links) {
            // Entries that are not strings are skipped; lowercasing and NFC on both sides make
            // "Café" and "café" match.
            if (title.is_string()) confirmed.insert(text::nfc(text::lowercase(title.get<std::string>())));
        }
    }
    std::vector<Mention> kept;
    for (const Mention& mention : mentions) {
        // Each mention is kept or dropped on its own, so two mentions with the same name stay
        // together, and input order is preserved.
        if (confirmed.contains(text::nfc(text::lowercase(mention.name)))) kept.push_back(mention);
    }
    return kept;
}

}  // namespace welmora::MentionDisambiguator
