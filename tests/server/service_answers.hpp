#pragma once
// What the differential tests of the vault service compare: every answer the service gives about
// its vault.
#include "kit/support/error.hpp"
#include "server/vault_service.hpp"
#include "support/random_notes.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace welmora::testing {

// Every answer the service gives about the vault, in one document.
inline nlohmann::json serviceAnswers(VaultService& service) {
    nlohmann::json all;
    const PageDTO<NoteSummaryDTO> notes = service.listNotes(std::nullopt, true, 0, 0);
    all["notes"] = notes;
    all["tags"] = service.listTags();
    for (const TagDTO& tag : service.listTags().items) all["byTag"][tag.tag] = service.notesByTag(tag.tag, 0, 0);
    all["byTag"]["topic"] = service.notesByTag("topic", 0, 0);
    for (const NoteSummaryDTO& note : notes.items) {
        all["backlinks"][note.path] = service.backlinks(note.path);
        try {
            all["links"][note.path] = service.outgoingLinks(note.path);
            all["mentions"][note.path] = service.suggestLinks(note.path);
        } catch (const IOError&) {
            all["links"][note.path] = "unreadable";
        }
    }
    for (const std::string& word : kRandomWords) {
        all["search"][word] = service.search(word, 50);
        all["search"][word + " top 2"] = service.search(word, 2);
    }
    all["search"]["two words"] = service.search("river stone", 50);
    all["lint"] = service.lint();
    return all;
}

}  // namespace welmora::testing
