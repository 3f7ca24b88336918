#pragma once
// Unlinked mentions: places where a note's text names another note of the vault in plain words
// instead of linking to it, counted per named note; and the rewrite that turns the plain
// occurrences of one name into wikilinks. Code and links are never searched nor rewritten.
//
// The search is one walk over the note's text, whatever the number of notes: at each place where
// a word begins, the text that follows is looked up among the names (by hashing), for as long as
// it is the beginning of some name.
#include "kit/vault/vault.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace welmora {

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
// the note list it was made from; an owner that keeps it beside that list makes it again from
// the previous table when the list changes. Never changed once made.
class NameTable {
public:
    explicit NameTable(const Vault& vault);
    // The table of `after`, the list `change` made from `beforeVault`, made from `before`, the
    // table of `beforeVault`: only the entries of the paths the change touched are worked out,
    // in the few blocks of entries that hold them; the other blocks are shared with `before`.
    // Equal to NameTable(after). A change that touches much of the vault is made whole.
    NameTable(const NameTable& before, const Vault& beforeVault, const Vault::Change& change, const Vault& after);
    // The same where the change is not known: found by comparing the two lists.
    NameTable(const NameTable& before, const Vault& beforeVault, const Vault& after);

    // The same entries in the same order, however they are kept.
    friend bool operator==(const NameTable& a, const NameTable& b);

    // Works out now what the search for mentions looks names up by, which the first search
    // otherwise does (safe from several threads; done once per table).
    void prepare() const;

private:
    friend std::vector<Mention> unlinkedMentions(const Note&, const Vault&, const LinkIndex&, const NameTable*,
                                                 std::stop_token);
    struct Entry {
        std::string path;      // relative path of the note
        std::string lookup;    // the name lowercased, in canonical form, as names are compared
        friend bool operator==(const Entry&, const Entry&) = default;
    };
    using Block = std::vector<Entry>;
    // Entries are kept in blocks of about this many: a change copies the blocks it touches only.
    static constexpr std::size_t kBlock = 256;
    // The entry of a note; nothing for a name shorter than three characters.
    static std::optional<Entry> entryFor(const Note& note);
    std::size_t noteCount_ = 0;
    // Notes of names of three characters or more, in vault order.
    std::vector<std::shared_ptr<const Block>> blocks_;
    // The entries by lookup key, and the beginnings of the keys, made on first use: a search
    // then looks up what its note's text holds rather than visiting the names of the vault.
    struct Lookups {
        std::vector<const Entry*> entries;  // in vault order
        // Each lookup key's entries, as places in `entries`.
        std::unordered_map<std::string_view, std::vector<std::uint32_t>> byLookup;
        // Every beginning of a key that ends where a word or a run of other characters ends,
        // short of the whole key ("new", "new ", "new york", "new york " of "new york trip").
        std::unordered_set<std::string_view> beginnings;
        std::size_t longest = 0;  // the longest key, in bytes
    };
    struct LazyLookups {
        std::once_flag once;
        Lookups lookups;
    };
    const Lookups& lookups() const;
    std::shared_ptr<LazyLookups> lazy_ = std::make_shared<LazyLookups>();
};

// Notes named in the body of `note` without being linked from it, most mentioned first (equal
// counts by relative path). A name is found where the text holds it in any letter case (the text
// lowercased equals the name lowercased, canonical forms equal) between word boundaries as
// regular expressions have them (\b); a longer name wins over a shorter one it begins with.
// Names shorter than three characters and names shared by two notes are never sought. An
// unreadable note gives an empty list; one that cannot be read for want of descriptors or memory
// throws IOError (isTemporary), as nothing is known of its mentions. `names`, when given, is the
// table of this vault's note list (one that does not fit the list is not used). A search asked to
// stop through `stop` ends soon and gives an empty list.
std::vector<Mention> unlinkedMentions(const Note& note, const Vault& vault, const LinkIndex& linkIndex,
                                      const NameTable* names = nullptr, std::stop_token stop = {});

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
