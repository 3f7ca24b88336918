#pragma once
// One update of a vault's note list and indexes for some paths, worked out before any of them is
// touched: the notes that appear and the paths that go, and the notes to read again, already
// read and split. The window's model and the local server both bring their indexes up to date
// from it, each in its own way (beside the published ones, or in place under a lock).
#include "kit/vault/vault.hpp"
#include "kit/vault/vault_snapshot.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace welmora {

struct IndexUpdate {
    Vault::Change change;           // the notes that appear and the paths that go
    std::vector<NoteText> changed;  // the notes read again (new ones included), in no set order

    // Whether the update leaves the note list and every index as they are.
    bool empty() const { return changed.empty() && !change.listChanged(); }

    // A batch this large (and at least 64 paths or notes), measured against the vault's notes,
    // is read whole: one reading costs less than that many updates.
    static constexpr std::size_t kWholeFraction = 8;
    static bool readsWhole(std::size_t paths, std::size_t notes);

    // Looks at each path on disk now (a folder's path stands for every note below it) and reads
    // the notes it names. The vault's notes that are links to another file are read again too
    // (a change to that file changes them; they are few). Nothing when the batch, or the notes
    // that come and go through it, are better read whole (see readsWhole). Touches nothing of
    // the vault. Throws TemporaryFailure when a path or a note could not be looked at or read
    // for want of descriptors or memory. A note among `known` (matched by its relative path) is
    // not read: its content and stamp are taken as given, as the text its owner has just
    // written and the stamp of the file that holds it.
    static std::optional<IndexUpdate> read(const Vault& vault, std::vector<std::string> paths, std::vector<NoteText> known = {});
};

}  // namespace welmora
