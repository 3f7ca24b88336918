#pragma once
// VaultReading: one reading of a vault made for the window's model, on a thread other than the
// main one: the whole folder (an opening, a full reload) or an update of some paths of an earlier
// reading. The vault's VaultIndexer makes them after the opening and VaultSession shows them;
// each is handed to the main thread whole.
#include "app/model/file_tree.hpp"
#include "app/model/note_names.hpp"
#include "kit/publish/publish_settings.hpp"
#include "kit/vault/file_stamp.hpp"
#include "kit/vault/index_rebuild.hpp"
#include "kit/vault/index_update.hpp"
#include "kit/vault/mention_scanner.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace welmora {

class Vault;
class LinkIndex;
class TagIndex;
class SearchIndex;
class VaultWatcher;
class IndexCache;

struct VaultReading {
    std::uint64_t generation = 0;
    std::shared_ptr<Vault> vault;
    // Absent when the note list did not change (an update of contents only). Into an
    // update: the published tree, which the new one is made from.
    FileTree fileTree;
    std::shared_ptr<LinkIndex> links;
    std::shared_ptr<TagIndex> tags;
    std::shared_ptr<SearchIndex> search;
    // The editor's completion lists; the note names are absent when the list did not change.
    std::optional<std::vector<std::string>> noteNames;
    std::vector<std::string> tagNames;
    // Whether the whole folder was read; otherwise the paths that were looked at.
    bool whole = true;
    std::vector<std::string> touched;
    std::string vaultID;
    std::optional<std::size_t> selectIndex;      // open: the note asked for
    std::optional<PublishConfig> publishConfig;  // open: the vault's publish settings
    std::unique_ptr<VaultWatcher> watcher;  // only a stopped one, on its way out
    // The names of `vault`'s notes with their counts, which `noteNames` is taken from; into an
    // update, the published ones, which the new ones are made from.
    std::shared_ptr<const NoteNames> nameCounts;
    // The names of `vault`'s notes as the search for mentions compares them, once made.
    std::shared_ptr<const MentionScanner::NameTable> mentionNames;
    // Into an update: the spare indexes, one update behind `links` and `tags`, and the notes
    // of that update, which bring them up to date (none for a spare copied ahead, as `links`
    // and `tags` stand). Nothing when there is no spare.
    std::shared_ptr<LinkIndex> spareLinks;
    std::shared_ptr<TagIndex> spareTags;
    std::shared_ptr<const IndexUpdate> spareBehind;
    // Into an update: the spare vault, one change of the list behind `vault`, and the update
    // that made that change (none for a copy made ahead). Out of an update that kept the
    // list: the same, handed back.
    std::shared_ptr<Vault> spareVault;
    std::shared_ptr<const IndexUpdate> spareVaultBehind;
    // Out of an update: what it changed, which brings the indexes it replaces up to the new
    // ones (those become the indexer's spare).
    std::shared_ptr<const IndexUpdate> changes;
    // The indexer's number of the reading (0 for the opening's): shown only when newer than
    // the one shown; and whether the session asked for it (a reload) rather than a change of
    // the vault service.
    std::uint64_t sequence = 0;
    bool requested = false;
    // Out of a whole reading: each note's stamp as it was read, how many notes were read from
    // their files, whether kept indexes gave the others, and whether the indexes differ
    // from what the cache holds.
    FileStamps stamps;
    std::size_t notesRead = 0;
    bool fromCache = false;
    bool unsaved = true;
    // Out of an opening from the cache: the notes whose records in its file of notes no longer
    // hold (IndexCache::Indexes::changedSinceKept), and whether changes a quick end kept
    // were taken.
    std::vector<std::string> changedSinceKept;
    bool fromKeptChanges = false;

    ~VaultReading();

    // Reads the whole folder. With `cache`, the full-text database is made in its folder and
    // (unless `afresh`) the indexes it kept are taken where the notes' files still match.
    // `beside` adds to the reading while the file tree is made on another thread (it must
    // not touch the tree).
    // With `progress`, a whole reading counts its notes there.
    void build(const std::filesystem::path& root, const IndexCache* cache = nullptr, bool afresh = false,
               const std::function<void(VaultReading&)>& beside = nullptr, ReadingProgress* progress = nullptr);
    // Updates `base` for `paths` into new objects (the full-text index in place); reads the
    // whole folder instead (afresh, with `cache` as build) when the batch is large.
    void update(const VaultReading& base, std::vector<std::string> paths, const IndexCache* cache = nullptr);
};

}  // namespace welmora
