#pragma once
// Unlinked mentions: places where a note's text names another note of the vault in plain words
// instead of linking to it, counted per named note; and the rewrite that turns the plain
// occurrences of one name into wikilinks. Code and links are never searched nor rewritten.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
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

// Notes named in the body of `note` without being linked from it, most mentioned first (equal
// counts by relative path). Names shorter than three characters and names shared by two notes
// are never sought. Never fails: an unreadable note gives an empty list.
std::vector<Mention> unlinkedMentions(const Note& note, const Vault& vault, const LinkIndex& linkIndex);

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
