/*
 * Parses notes' bodies once each, filling a link slot and a tag slot per note, either in parallel
 * over all notes or one slot at a time, so that both indexes are fed from the same parse.
 */
#include "kit/vault/index_parts.hpp"

#include "kit/support/parallel.hpp"
#include "kit/vault/tag_index.hpp"

namespace welmora {

IndexParts IndexParts::of(const std::vector<NoteText>& notes, const WikilinkVisitor& alsoVisit) {
    IndexParts parts;
    parts.links.resize(notes.size());
    parts.tags.resize(notes.size());
    // Each work item reads only its own note and writes only its own slots.
    parallelFor(notes.size(), [&](std::size_t i) { parts.parse(i, notes[i], alsoVisit); });
    return parts;
}

void IndexParts::parse(std::size_t i, const NoteText& note, const WikilinkVisitor& alsoVisit) {
    // A note without content leaves both of its slots as they were sized: an empty optional and no
    // tags.
    if (!note.content) return;
    std::vector<std::string> inlineTags;
    if (alsoVisit) {
        // The visitor is given the note's index along with each link, so one shared visitor can
        // tell the notes apart across threads.
        const std::function<void(const Wikilink&)> visit = [&](const Wikilink& link) { alsoVisit(i, link); };
        links[i] = LinkIndex::parse(note.content->body, &inlineTags, &visit);
    } else {
        links[i] = LinkIndex::parse(note.content->body, &inlineTags);
    }
    tags[i] = TagIndex::tagsOf(*note.content, std::move(inlineTags));
}

}  // namespace welmora
