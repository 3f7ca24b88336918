#include "kit/vault/vault_snapshot.hpp"

#include "kit/support/files.hpp"
#include "kit/support/parallel.hpp"
#include "kit/vault/vault.hpp"

namespace welmora {

VaultSnapshot VaultSnapshot::read(const Vault& vault) {
    VaultSnapshot snapshot;
    snapshot.root = vault.root();
    const auto& notes = vault.notes();
    snapshot.notes.resize(notes.size());
    parallelFor(notes.size(), [&](std::size_t i) {
        snapshot.notes[i].note = notes[i];
        snapshot.notes[i].text = files::tryReadTextFile(notes[i].url);
    });
    return snapshot;
}

}  // namespace welmora
