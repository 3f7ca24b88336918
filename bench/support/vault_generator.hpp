#pragma once
// A deterministic vault for benchmarks: the same seed and note count always give the same files.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace welmora {

// Writes `noteCount` notes into about 100 folders below `root` (created when missing). Their prose
// mixes a few dozen topic words with a long tail of made-up words of natural-language frequencies
// (common, middling and rare terms, as a search meets them). Each note has frontmatter (title, tags, dates), about ten wikilinks (some to headings, some to notes that
// do not exist), inline tags, and a mix of tables, code fences, callouts, footnotes, math,
// mermaid diagrams and images (the image files are written too).
void generateVault(const std::filesystem::path& root, std::size_t noteCount, std::uint32_t seed);

// The vault-relative path of note `index` as generateVault names it.
std::filesystem::path generatedNotePath(std::size_t index, std::size_t noteCount);

// The generated vault at `root`: made once in the folder WELMORA_BENCH_VAULTS names and copied
// from there when that is set (a vault of 100,000 notes takes minutes to write), else made in
// place.
void prepareGeneratedVault(const std::filesystem::path& root, std::size_t noteCount, std::uint32_t seed);

// A long note of about `bytes`, as one gathers pieces of others: the generated notes' bodies (their
// prose, without frontmatter) one after another, each followed by a sentence naming two other notes
// in plain words and, with `unresolvedLinks`, a link to a note that does not exist. Written at the
// root of the generated vault at `root` of `noteCount` notes, as "<name>.md" titled "# <name>".
void writeGatheringNote(const std::filesystem::path& root, std::size_t noteCount, const std::string& name, std::size_t bytes,
                        bool unresolvedLinks);

// `count` changes made to the generated vault at `root` of `noteCount` notes as another program
// would make them, spread over the vault: edits, new notes, moves and deletes in turn. `round`
// keeps each round's names apart.
void changeGeneratedVaultOutside(const std::filesystem::path& root, std::size_t noteCount, int round, std::size_t count);

}  // namespace welmora
