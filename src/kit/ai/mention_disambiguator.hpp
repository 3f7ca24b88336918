#pragma once
// Asks a language model, in one call, which unlinked mentions of a note are genuine references
// to the notes they name and which are chance uses of a common word, and keeps the confirmed ones.
#include "kit/vault/mention_scanner.hpp"

#include <nlohmann/json.hpp>

#include <vector>

namespace welmora {

struct Note;
class LLMProvider;

namespace MentionDisambiguator {

// The mentions the model confirms, in input order. Never fails: when there is no answer (an
// unreadable note, a failed call) the input comes back unchanged; an answer confirming nothing
// gives an empty list. An empty input makes no call.
std::vector<Mention> filter(const std::vector<Mention>& mentions, const Note& note, const LLMProvider& client);

extern const char* const systemPrompt;
nlohmann::json tool();

}  // namespace MentionDisambiguator

}  // namespace welmora
