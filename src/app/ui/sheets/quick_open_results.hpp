#pragma once
// What quick open lists: the notes whose name or path holds the typed letters in order, best
// first. Pure functions of the query and the vault's notes, so the sheet computes them once per
// change of its text.
#include "kit/vault/note.hpp"

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace welmora::QuickOpen {

// At most this many notes are listed.
inline constexpr std::size_t kResultLimit = 50;

// How well `candidate` matches `query`, case-insensitively and by user-perceived characters:
// absent when the query's characters are not a subsequence of the candidate's. Each query
// character takes the first equal candidate character after the previous match; a match
// directly after the previous one earns 4, one at the start or after a space or "/" earns 6;
// the candidate's length divided by 8 is taken off. 0 for an empty query.
std::optional<int> fuzzyScore(std::string_view query, std::string_view candidate);

// The notes to list for `query` (as typed, untrimmed), from `notes` in vault order: with a blank
// query the first ones unscored; else each note scored by the better of its name (with a bonus
// of 20) and its path, those matching neither left out. The notes whose name (or path, with or
// without its extension) is the query, compared as fuzzyScore compares, come first; then those
// whose name or path begins with it; then the rest; best score first within each, ties in vault
// order.
std::vector<Note> results(const std::vector<Note>& notes, std::string_view query);

// Whether a result row shows the note's path under its name: only when the path is not simply
// the name followed by ".md".
bool showsPath(const Note& note);

}  // namespace welmora::QuickOpen
