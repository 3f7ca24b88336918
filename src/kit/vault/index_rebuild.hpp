#pragma once
// One reload of a vault's indexes: every note is read once and its text shared by the link, tag
// and full-text builders. The full-text insert, which is serial, runs on the calling thread
// while reading and the link and tag parsing spread over the other cores.
#include "kit/vault/file_stamp.hpp"
#include "kit/vault/reading_budget.hpp"
#include "kit/vault/vault_snapshot.hpp"

namespace welmora {

class Vault;
class LinkIndex;
class TagIndex;
class SearchIndex;

void rebuildIndexes(const VaultSnapshot& snapshot, LinkIndex& links, TagIndex& tags, SearchIndex& search);
// The link and tag indexes alone, from one parse of each note for both (IndexParts).
void rebuildLinksAndTags(const VaultSnapshot& snapshot, LinkIndex& links, TagIndex& tags);
// Reads the vault's notes in parallel and rebuilds as above, the full-text insert taking each
// note as soon as it has been read.
// With `stamps`, each note's file stamp as it was read is put there (the map is replaced).
// Each note's text is let go of once it has been parsed and inserted, and the reading runs ahead
// of them only as far as `budget` allows (ReadingBudget's default unless given).
void rebuildIndexes(const Vault& vault, LinkIndex& links, TagIndex& tags, SearchIndex& search, FileStamps* stamps = nullptr,
                    ReadingBudget* budget = nullptr);

}  // namespace welmora
