#pragma once
// The link graph of a vault as the JSON text the graph page draws: {"nodes":[…],"edges":[…]},
// with "current" naming the selected note's node when there is one, which the page marks.
// The text is placed unparsed into a script element, so it is written by hand with a fixed
// member order, "/" as "\/", raw UTF-8, and "<", ">", "&", U+2028 and U+2029 as \u escapes:
// nothing in a note's name can close or comment out the element around it.
#include "kit/vault/note.hpp"

#include <optional>
#include <string>

namespace welmora {

class Vault;
class LinkIndex;
class TagIndex;

// The graph of the whole vault, or with `localToSelection` the selected note, its link targets
// and the notes linking to it. With `includeTags`, each kept note's tags as nodes "tag:<tag>".
// "current" is the selected note's id, after "edges", whenever a note is selected and its node is
// drawn. Without a vault or link index (or a selection in local scope) the empty payload.
std::string graphPayload(const Vault* vault, const LinkIndex* links, const TagIndex* tags,
                         const std::optional<Note>& selected, bool localToSelection, bool includeTags);

// A JSON string literal in the graph's escaping, quotes included.
std::string graphString(std::string_view text);

}  // namespace welmora
