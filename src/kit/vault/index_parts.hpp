#pragma once
// What the link and tag indexes take from notes read afresh, found in one parse of each note's
// body: its wikilinks and Markdown link destinations, and the tags of its frontmatter and of its
// body's chips. A whole reading, an update and the kept indexes' catching up each parse a note
// once for both indexes.
#include "kit/vault/link_index.hpp"
#include "kit/vault/vault_snapshot.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace welmora {

struct IndexParts {
    std::vector<std::optional<LinkIndex::Parsed>> links;  // as LinkIndex::parse(notes) gives them
    std::vector<std::vector<std::string>> tags;           // as TagIndex::tagsOf(notes) gives them

    // Each wikilink of note `i` as the parse finds it, for an owner that keeps a note's links in
    // a form of its own from the same parse. Called on the thread that parses note `i`.
    using WikilinkVisitor = std::function<void(std::size_t i, const Wikilink& link)>;

    // The parts of each note, in the order of `notes`, the notes parsed in parallel. Never fails.
    static IndexParts of(const std::vector<NoteText>& notes, const WikilinkVisitor& alsoVisit = {});
    // Parses `note` into slot `i` of `links` and `tags` (sized already): nothing for a note
    // without content. Touches no other slot, so notes can be parsed on different threads.
    void parse(std::size_t i, const NoteText& note, const WikilinkVisitor& alsoVisit = {});
};

}  // namespace welmora
