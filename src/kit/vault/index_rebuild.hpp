#pragma once
// One reload of a vault's indexes: every note is read once and its text shared by the link, tag
// and full-text builders. The full-text insert, which is serial, runs on the calling thread
// while reading and the link and tag parsing spread over the other cores.
#include "kit/vault/file_stamp.hpp"
#include "kit/vault/reading_budget.hpp"
#include "kit/vault/vault_snapshot.hpp"

#include <atomic>
#include <cstddef>

namespace welmora {

// How far a whole reading of a vault has come, read from any thread while it runs: the notes to
// read (set once the vault is walked) and those read and put into the indexes so far.
struct ReadingProgress {
    std::atomic<std::size_t> notes{0};
    std::atomic<std::size_t> indexed{0};
};

class Vault;
class LinkIndex;
class TagIndex;
class SearchIndex;

void rebuildIndexes(const VaultSnapshot& snapshot, LinkIndex& links, TagIndex& tags, SearchIndex& search);
// The link and tag indexes alone, from one parse of each note for both (IndexParts).
void rebuildLinksAndTags(const VaultSnapshot& snapshot, LinkIndex& links, TagIndex& tags);
// Reads the vault's notes in parallel and rebuilds as above, the full-text insert taking each
// note as soon as it has been read.
// With `stamps`, each note's file stamp as it was read is put there (the map is replaced); with
// `progress`, the notes to read and each note put into the full-text index are counted there.
// Each note's text is let go of once it has been parsed and inserted, and the reading runs ahead
// of them only as far as `budget` allows (ReadingBudget's default unless given).
// Throws TemporaryFailure when a note could not be read for want of descriptors or memory: the
// indexes are then no reading of the vault, and the caller keeps what it had.
void rebuildIndexes(const Vault& vault, LinkIndex& links, TagIndex& tags, SearchIndex& search, FileStamps* stamps = nullptr,
                    ReadingProgress* progress = nullptr, ReadingBudget* budget = nullptr);

}  // namespace welmora
