#include "kit/vault/index_update.hpp"

#include "kit/markdown/frontmatter.hpp"
#include "kit/support/files.hpp"

#include <algorithm>
#include <set>

namespace welmora {

bool IndexUpdate::readsWhole(std::size_t paths, std::size_t notes) {
    return paths > std::max<std::size_t>(64, notes / kWholeFraction);
}

std::optional<IndexUpdate> IndexUpdate::read(const Vault& vault, std::vector<std::string> paths, std::vector<NoteText> known) {
    const std::size_t notes = vault.notes().size();
    if (readsWhole(paths.size(), notes)) return std::nullopt;
    for (const std::string& linked : vault.linkedNotes()) paths.push_back(linked);
    IndexUpdate update;
    update.change = vault.changesFor(paths);
    const Vault::Change& change = update.change;
    // A folder that came or went may hold much of the vault.
    if (readsWhole(change.added.size() + change.removed.size(), notes)) return std::nullopt;
    std::set<std::string, std::less<>> seen;
    for (const Note& note : change.added) {
        seen.insert(note.relativePath);
        update.changed.push_back(NoteText{note, std::nullopt});
    }
    for (const std::string& path : paths) {
        if (seen.contains(path)) continue;
        if (const Note* note = vault.note(path);
            note && std::find(change.removed.begin(), change.removed.end(), path) == change.removed.end()) {
            seen.insert(path);
            update.changed.push_back(NoteText{*note, std::nullopt});
        }
    }
    for (NoteText& entry : update.changed) {
        auto given = std::find_if(known.begin(), known.end(),
                                  [&](const NoteText& text) { return text.note.relativePath == entry.note.relativePath; });
        if (given == known.end()) {
            entry.read();
            continue;
        }
        entry.content = std::move(given->content);
        entry.stamp = given->stamp;
        known.erase(given);
    }
    // A note that could not be read for want of descriptors would otherwise leave the indexes
    // as if it were unreadable: the whole update is tried again instead.
    NoteText::throwIfFailedForNow(update.changed);
    return update;
}

}  // namespace welmora
