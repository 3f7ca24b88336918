#pragma once
// The notes of a vault with their contents, each file read and split from its frontmatter once.
// One reload reads the vault into a snapshot and hands it to every index builder, so the link,
// tag and full-text indexes share one reading of each note and agree on which notes could be read.
#include "kit/markdown/frontmatter.hpp"
#include "kit/vault/file_stamp.hpp"
#include "kit/vault/note.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace welmora {

class Vault;

struct NoteText {
    NoteText() = default;
    NoteText(Note note, std::optional<Frontmatter::Parsed> content) : note(std::move(note)), content(std::move(content)) {}

    Note note;
    // The note's frontmatter (decoded) and body; nothing when the file could not be read or is
    // not valid UTF-8. Index builders skip such a note.
    std::optional<Frontmatter::Parsed> content;
    // The file's stamp, taken just before it was read.
    FileStamp stamp;
    // Why the read failed for want of descriptors or memory (empty otherwise): then `content`
    // says nothing of the note, which is neither unreadable nor gone, and the reading as a whole
    // is to be tried again (throwIfFailedForNow).
    std::string failedForNow;

    // Stamps and reads the note's file and splits it into `content`. Never fails.
    void read();
    // The same, calling `beforeReading` with the stamp before the file is read.
    void read(const std::function<void(const FileStamp&)>& beforeReading);
    // Throws TemporaryFailure, with the first such reason, when a read of `entries` failed for
    // want of descriptors or memory.
    static void throwIfFailedForNow(const std::vector<NoteText>& entries);
};

struct VaultSnapshot {
    std::filesystem::path root;   // the vault's root, as the vault stores it
    std::vector<NoteText> notes;  // in vault order

    // Reads and splits every note of the vault, in parallel. Fails only when a note could not
    // be read for want of descriptors or memory (NoteText::throwIfFailedForNow).
    static VaultSnapshot read(const Vault& vault);

    // The vault's notes with nothing read yet, for a reader that fills them in itself.
    static VaultSnapshot listing(const Vault& vault);
    // Reads and splits note `i` into its slot. Touches nothing else, so different notes can be
    // read on different threads at once. Never fails.
    void readNote(std::size_t i);
};

}  // namespace welmora
