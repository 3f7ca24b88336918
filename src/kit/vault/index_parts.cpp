#include "kit/vault/index_parts.hpp"

#include "kit/support/parallel.hpp"
#include "kit/vault/tag_index.hpp"

namespace welmora {

IndexParts IndexParts::of(const std::vector<NoteText>& notes) {
    IndexParts parts;
    parts.links.resize(notes.size());
    parts.tags.resize(notes.size());
    // Each work item reads only its own note and writes only its own slots.
    parallelFor(notes.size(), [&](std::size_t i) {
        const NoteText& note = notes[i];
        if (!note.content) return;
        std::vector<std::string> inlineTags;
        parts.links[i] = LinkIndex::parse(note.content->body, &inlineTags);
        parts.tags[i] = TagIndex::tagsOf(*note.content, std::move(inlineTags));
    });
    return parts;
}

}  // namespace welmora
