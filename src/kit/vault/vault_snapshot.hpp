#pragma once
// The notes of a vault together with their texts, each file read once. One reload reads the
// vault into a snapshot and hands it to every index builder, so the link, tag and full-text
// indexes share one reading of each note and agree on which notes could be read.
#include "kit/vault/note.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace welmora {

class Vault;

struct NoteText {
    Note note;
    // The file's content; nothing when it could not be read or is not valid UTF-8. Index
    // builders skip such a note.
    std::optional<std::string> text;
};

struct VaultSnapshot {
    std::filesystem::path root;   // the vault's root, as the vault stores it
    std::vector<NoteText> notes;  // in vault order

    // Reads every note of the vault, in parallel. Never fails.
    static VaultSnapshot read(const Vault& vault);
};

}  // namespace welmora
