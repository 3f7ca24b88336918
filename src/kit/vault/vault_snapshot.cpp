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
        if (std::optional<std::string> text = files::tryReadTextFile(notes[i].url))
            snapshot.notes[i].content = Frontmatter::parse(*text);
    });
    return snapshot;
}

}  // namespace welmora
