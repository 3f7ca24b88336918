#pragma once
// A vault's note list and indexes kept between runs, so that opening a vault that changed little
// reads only what changed. One cache folder per vault (named by a hash of the vault's real path)
// holds the full-text database as the index last kept it and a file of notes: each note's stamp
// (size, modification and change times, inode, device) as it was when read, its links as parsed,
// its tags and its full-text row. Opening trusts a note's saved parts only while its file shows
// the same stamp, and the cache as a whole only when it is whole (checksums of both files), was
// written by this very build of the program (its build id) for this vault; anything else is read
// afresh. A cache that cannot be trusted only costs a full reading: the answers are always those
// of a vault read afresh. The format of the cache's files is described in index_cache_format.hpp.
#include "kit/vault/file_stamp.hpp"
#include "kit/vault/index_rebuild.hpp"
#include "kit/vault/link_index.hpp"
#include "kit/vault/search_index.hpp"
#include "kit/vault/tag_index.hpp"
#include "kit/vault/vault.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace welmora {

class IndexCache {
public:
    // The cache folder of the vault at `root` below the user's cache folder:
    // indexes/<the first 16 bytes of the SHA-256 of the vault's real path, in hexadecimal>.
    static std::filesystem::path folderFor(const std::filesystem::path& root);

    // A cache in `folder` (made when first written).
    explicit IndexCache(std::filesystem::path folder);
    const std::filesystem::path& folder() const { return folder_; }

    struct Indexes {
        std::unique_ptr<Vault> vault;
        LinkIndex links;
        TagIndex tags;
        std::unique_ptr<SearchIndex> search;
        FileStamps stamps;  // each note's stamp as it was read (or as the cache had it)
        // How much was read from the notes' files: every note for a full reading.
        std::size_t notesRead = 0;
        bool fromCache = false;
        // Whether the indexes differ from what the cache holds (save to keep them).
        bool unsaved = true;
        // Opened from the cache: the notes whose records in its file of notes no longer describe
        // these indexes (read again, gone, or named by changes kept since, see saveChanges),
        // sorted. saveChanges names them, with whatever changes after.
        std::vector<std::string> changedSinceKept;
        // Opened from the cache with the changes a quick end kept beside its file of notes
        // (saveChanges): save() folds them in.
        bool fromKeptChanges = false;
    };
    // The vault at `root` and its indexes: from the cache where it can be trusted, reading the
    // notes whose files changed, came or went since; else (`read` whole) from every note. The
    // full-text database is in the cache folder when one can be made there (else in a private
    // file, as SearchIndex makes it). Fails only when the vault cannot be looked at for want of
    // descriptors or memory (TemporaryFailure).
    Indexes open(const std::filesystem::path& root) const;
    // The same, telling `walked` of the vault as soon as it is walked (on the thread that walked
    // it), before the indexes are made: the returned indexes hold that very vault, so that work
    // on the note list alone can start beside them. Should the opening fail after that, `walked`
    // is told again, with nothing, before the vault goes. `walked` must not throw; an empty one
    // hears nothing.
    // With `progress`, a whole reading counts its notes there.
    using Walked = std::function<void(const Vault*)>;
    Indexes open(const std::filesystem::path& root, const Walked& walked, ReadingProgress* progress = nullptr) const;
    // The same, reading every note whatever the cache holds.
    Indexes read(const std::filesystem::path& root, ReadingProgress* progress = nullptr) const;

    // Hands the allocator's free pages back to the system. Reading the kept indexes goes through
    // buffers as large as the file of notes (tens of megabytes on a large vault), which the
    // allocator would otherwise keep for as long as the process runs. An opening from the cache
    // leaves this to its caller, once what it opened has been handed on: on a large vault it
    // takes tens of milliseconds that the opening need not wait for.
    static void handBackMemory();

    // Keeps the indexes as they stand for the next opening: the full-text database made durable
    // in place, and the file of notes written atomically. `stamps` are the notes' stamps as they
    // were read for these indexes. Nothing may change the indexes meanwhile. Database files of
    // earlier runs that no index holds and the file of notes does not name are removed. False,
    // with the file of notes left as it was, when the search index has no file in the cache
    // folder or a write fails (a folder in the file's place, a full disk); the search index's
    // database then goes with it, unless the file in place names it.
    bool save(const Vault& vault, const LinkIndex& links, const TagIndex& tags, SearchIndex& search, const FileStamps& stamps) const;
    // Keeps the indexes as they stand where the file of notes that save() wrote (or the opening
    // read) still holds for all but the notes in `changed`: the full-text database made durable in
    // place, and beside the file of notes a small one naming those notes with their rows, which
    // the next opening reads again. Its cost follows the changes and the database's size, not the
    // vault's notes, for an end that cannot wait for save() (a termination request). `changed`
    // must name every note whose record differs (Indexes::changedSinceKept, then each update's
    // notes). False, with the file of notes left as it was, when that file is not of this
    // database, or a write fails: save() keeps them whole.
    bool saveChanges(SearchIndex& search, const std::vector<std::string>& changed) const;

private:
    friend struct IndexCacheTestAccess;
    // A file of notes as save() writes it: `body`, then its checksum (for tests and fuzz targets
    // that write one of their own).
    static std::string sealed(std::string body);

    // The indexes from the cache; nothing when it cannot be used, with the vault as walked
    // meanwhile in `walked` (when the walk was done).
    // `told`, when given, hears of the walked vault.
    std::optional<Indexes> load(const std::filesystem::path& root, std::unique_ptr<Vault>& walked,
                                const Walked* told = nullptr) const;
    Indexes read(const std::filesystem::path& root, std::unique_ptr<Vault> walked, ReadingProgress* progress) const;
    // The full-text, link and tag indexes and the stamps of `made.vault`, from every note.
    void indexWhole(Indexes& made, ReadingProgress* progress) const;
    std::unique_ptr<SearchIndex> newSearchIndex() const;
    // Whether the cache folder is a folder (made the user's alone), made with `make` when
    // missing. A symbolic link in its place is never followed: with `make` it is replaced by a
    // folder (the link goes, what it leads to stays as it was); without, there is no folder.
    // Anything else in its place (a file, a pipe) is not the cache's: it is left alone, and
    // nothing is kept.
    bool ownFolder(bool make) const;

    std::filesystem::path folder_;
};

}  // namespace welmora
