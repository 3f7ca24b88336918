#pragma once
// The tags of every note and the notes of every tag, from frontmatter "tags" and inline #tags.
// Built whole from the notes on disk, then kept up to date note by note: an update gives exactly
// what a rebuild from the same files would.
#include "kit/markdown/frontmatter.hpp"
#include "kit/vault/note.hpp"
#include "kit/vault/vault_snapshot.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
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
    // A copy makes its own lists of the notes of each tag (they point into its own table).
    TagIndex(const TagIndex& other);
    TagIndex& operator=(const TagIndex& other);
    TagIndex(TagIndex&&) = default;
    TagIndex& operator=(TagIndex&&) = default;
    explicit TagIndex(const VaultSnapshot& snapshot) { rebuild(snapshot); }

    // Replaces everything with the tags of the vault's notes as they are on disk. Never fails;
    // notes that cannot be read as UTF-8 carry no tags.
    void rebuild(const Vault& vault);
    // The same from texts already read.
    void rebuild(const VaultSnapshot& snapshot);
    // The same from each note's tags found already (`tags[i]` those of `notes[i]`, as tags()
    // gives them), without reading any note.
    void rebuild(const std::vector<Note>& notes, std::vector<std::vector<std::string>> tags);
    // Takes the changed notes' tags afresh (new notes included; an unreadable one carries none)
    // and drops those of the paths that are no longer notes. Never fails.
    void update(const std::vector<NoteText>& changed, const std::vector<std::string>& removed);
    // The tags of each changed note, in the order of `changed`, without repeats, in code-point
    // order (none for an unreadable note). Finding them needs nothing of the index, so an owner
    // that lets readers share the index finds them first and holds readers off for the update
    // alone.
    static std::vector<std::vector<std::string>> tagsOf(const std::vector<NoteText>& changed);
    // A note's tags as tagsOf gives them, from its frontmatter and the tags of its body's chips
    // found already (MarkdownRenderer::chipTags).
    static std::vector<std::string> tagsOf(const Frontmatter::Parsed& content, std::vector<std::string> inlineTags);
    // update() with the tags of `changed` found already (`tags` as tagsOf() gave them).
    void update(const std::vector<NoteText>& changed, const std::vector<std::string>& removed, std::vector<std::vector<std::string>> tags);

    // One entry per tag, in natural order of the tags.
    std::vector<TagCount> tagCounts() const;
    // The note's tags without repeats, in code-point order; empty when it has none.
    std::vector<std::string> tags(const Note& note) const;
    // The notes carrying the tag (as a user wrote it) or any tag nested under it, each once,
    // in natural order of their names (notes of one name in vault order).
    std::vector<Note> notes(std::string_view tag) const;

private:
    struct Tagged {
        // The note's location as the text of its path: a path object keeps each of its
        // components beside it, several times the size of the text.
        std::string url;
        std::vector<std::string> tags;  // without repeats, in code-point order
    };
    void remove(const std::string& relativePath);
    void add(const Note& note, std::vector<std::string> tags);
    void listNotesByTag();

    std::unordered_map<std::string, Tagged> tagged_;  // the tagged notes, by relative path
    // The relative paths of each tag's notes: views of the keys of `tagged_`, whose nodes stay
    // in place until their note is removed (a move of the table keeps them too).
    std::unordered_map<std::string, std::unordered_set<std::string_view>> notesByTag_;
};

}  // namespace welmora
