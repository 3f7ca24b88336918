#pragma once
// The names of a vault's notes that the editor offers when completing a wikilink: each name once,
// in byte order, with the number of notes that bear it, so a change of the note list can be
// followed without going through the whole list again.
#include "kit/vault/note.hpp"
#include "kit/vault/vault.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace welmora {

class NoteNames {
public:
    explicit NoteNames(const std::vector<Note>& notes);
    // The names of `after`, the list `change` made from `beforeVault`, made from `before`, the
    // names of `beforeVault`: only the names of the touched paths are counted again. Equal to
    // NoteNames(after.notes()). A change that touches much of the vault is counted whole.
    NoteNames(const NoteNames& before, const Vault& beforeVault, const Vault::Change& change, const Vault& after);

    const std::vector<std::string>& names() const { return names_; }
    friend bool operator==(const NoteNames&, const NoteNames&) = default;

private:
    std::vector<std::string> names_;
    std::vector<std::uint32_t> counts_;  // notes of each name
};

}  // namespace welmora
