#pragma once
// Unlinked mentions: places where a note's text names another note of the vault in plain words
// instead of linking to it, counted per named note; and the rewrite that turns the plain
// occurrences of one name into wikilinks. Code and links are never searched nor rewritten.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace welmora {

struct Note;
class Vault;
class LinkIndex;

struct Mention {
    std::string targetPath;  // relative path of the mentioned note
    std::string name;        // its name, in the letter case of the file name
    std::size_t count = 0;   // occurrences in the searched text

    friend bool operator==(const Mention&, const Mention&) = default;
};

void to_json(nlohmann::json& json, const Mention& mention);
void from_json(const nlohmann::json& json, Mention& mention);

namespace MentionScanner {

// The names of a vault's notes as the search for mentions compares them (lowercased, canonical
// form, first word, length), worked out once for the vault's note list: each costs several
// Unicode passes, and a vault of ten thousand notes is searched for every note shown. Valid for
// the note list it was made from; an owner that keeps it beside that list makes it again when the
// list changes.
class NameTable {
public:
    explicit NameTable(const Vault& vault);
    // The table of `after`, made from `before`, the table of `beforeVault`: the names of the
    // notes both lists hold are taken over, only those of the notes that came are worked out.
    NameTable(const NameTable& before, const Vault& beforeVault, const Vault& after);

private:
    friend std::vector<Mention> unlinkedMentions(const Note&, const Vault&, const LinkIndex&, const NameTable*);
    struct Entry {
        std::size_t note;      // position in the vault's notes
        std::string key;       // the name lowercased, as it goes into the pattern
        std::string lookup;    // the key in canonical form, as names are compared
        std::string first;     // the first word of `lookup`
        std::size_t length;    // of the key, in characters
    };
    // The entry of the note at `position`; nothing for a name shorter than three characters.
    static std::optional<Entry> entryFor(std::size_t position, const Note& note);
    std::size_t noteCount_ = 0;
    std::vector<Entry> entries_;  // notes of names of three characters or more, in vault order
};

// Notes named in the body of `note` without being linked from it, most mentioned first (equal
// counts by relative path). Names shorter than three characters and names shared by two notes
// are never sought. Never fails: an unreadable note gives an empty list. `names`, when given, is
// the table of this vault's note list (one that does not fit the list is not used).
std::vector<Mention> unlinkedMentions(const Note& note, const Vault& vault, const LinkIndex& linkIndex,
                                      const NameTable* names = nullptr);

struct Linked {
    std::string body;
    std::size_t linked = 0;
};

// Every whole-word occurrence of `name` (any letter case) outside code and links becomes
// "[[" + the occurrence + "]]". Never fails: the text comes back unchanged with 0 when nothing
// can be linked safely.
Linked linkMentions(std::string_view name, std::string_view text);

}  // namespace MentionScanner

}  // namespace welmora
