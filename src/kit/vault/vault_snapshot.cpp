#include "kit/vault/vault_snapshot.hpp"

#include "kit/support/files.hpp"
#include "kit/support/parallel.hpp"
#include "kit/vault/vault.hpp"

namespace welmora {

VaultSnapshot VaultSnapshot::listing(const Vault& vault) {
    VaultSnapshot snapshot;
    snapshot.root = vault.root();
    snapshot.notes.reserve(vault.notes().size());
    for (const Note& note : vault.notes()) snapshot.notes.push_back(NoteText{note, std::nullopt});
    return snapshot;
}

void NoteText::read() { read({}); }

void NoteText::read(const std::function<void(const FileStamp&)>& beforeReading) {
    stamp = FileStamp::of(note.url);
    if (beforeReading) beforeReading(stamp);
    try {
        content = Frontmatter::parseOwned(files::readTextFile(note.url));
    } catch (const IOError& error) {
        // Unreadable or not UTF-8: the index builders pass the note over. Out of descriptors
        // or memory: nothing is known of it, and the reading is tried again.
        if (error.isTemporary()) failedForNow = error.what();
    }
}

void NoteText::throwIfFailedForNow(const std::vector<NoteText>& entries) {
    for (const NoteText& entry : entries) {
        if (!entry.failedForNow.empty()) throw TemporaryFailure(entry.failedForNow);
    }
}

void VaultSnapshot::readNote(std::size_t i) { notes[i].read(); }

VaultSnapshot VaultSnapshot::read(const Vault& vault) {
    VaultSnapshot snapshot = listing(vault);
    parallelFor(snapshot.notes.size(), [&](std::size_t i) { snapshot.readNote(i); });
    NoteText::throwIfFailedForNow(snapshot.notes);
    return snapshot;
}

}  // namespace welmora
