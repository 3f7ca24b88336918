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
    if (std::optional<std::string> text = files::tryReadTextFile(note.url)) content = Frontmatter::parseOwned(std::move(*text));
}

void VaultSnapshot::readNote(std::size_t i) { notes[i].read(); }

VaultSnapshot VaultSnapshot::read(const Vault& vault) {
    VaultSnapshot snapshot = listing(vault);
    parallelFor(snapshot.notes.size(), [&](std::size_t i) { snapshot.readNote(i); });
    return snapshot;
}

}  // namespace welmora
