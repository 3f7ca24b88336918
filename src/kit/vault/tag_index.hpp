#pragma once
// The tags of every note and the notes of every tag, from frontmatter "tags" and inline #tags.
// Built whole from the notes on disk by its one owner and never updated note by note.
#include "kit/vault/note.hpp"
#include "kit/vault/vault_snapshot.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace welmora {

class Vault;

// A tag and the number of notes carrying exactly that tag (a note carrying only a nested child
// of it is not counted).
struct TagCount {
    std::string tag;
    std::size_t count = 0;

    friend bool operator==(const TagCount&, const TagCount&) = default;
};

// Not safe for use from several threads at once; its owner confines it to one.
class TagIndex {
public:
    TagIndex() = default;
    explicit TagIndex(const Vault& vault) { rebuild(vault); }
    explicit TagIndex(const VaultSnapshot& snapshot) { rebuild(snapshot); }

    // Replaces everything with the tags of the vault's notes as they are on disk. Never fails;
    // notes that cannot be read as UTF-8 carry no tags.
    void rebuild(const Vault& vault);
    // The same from texts already read.
    void rebuild(const VaultSnapshot& snapshot);

    // One entry per tag, in natural order of the tags.
    std::vector<TagCount> tagCounts() const;
    // The note's tags without repeats, in code-point order; empty when it has none.
    std::vector<std::string> tags(const Note& note) const;
    // The notes carrying the tag (as a user wrote it) or any tag nested under it, each once,
    // in natural order of their names.
    std::vector<Note> notes(std::string_view tag) const;

private:
    std::vector<Note> notes_;                                         // the tagged notes, vault order
    std::unordered_map<std::string, std::vector<std::size_t>> notesByTag_;  // positions in notes_
    std::unordered_map<std::string, std::vector<std::string>> tagsByNote_;
};

}  // namespace welmora
