// Opening a vault from its kept indexes (IndexCache::open): the file of notes read and checked,
// the full-text database and the link index put back as they were kept, and the notes that
// changed since read again as one update of them. The format is described in
// index_cache_format.hpp.
#include "kit/vault/index_cache.hpp"

#include "kit/support/error.hpp"
#include "kit/support/file_descriptor.hpp"
#include "kit/support/files.hpp"
#include "kit/support/parallel.hpp"
#include "kit/vault/index_cache_format.hpp"
#include "kit/vault/index_parts.hpp"
#include "kit/vault/index_update.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace welmora {

namespace cache_format {

namespace {

// One opening from the cache. The vault is walked, the full-text database checked and the link
// index put back beside the reading of the file of notes, none of which needs the vault as it is
// now; the notes that changed, came or went since are then an ordinary update of what was kept,
// which gives what reading everything again would. Each phase is one member function, run in the
// order of IndexCache::load; a phase that finds the cache unusable answers false, and the caller
// reads the vault whole. The work started beside is joined before the opening ends, whichever
// way it ends (its futures, declared last, go first; a failure of work never joined is dropped).
class CacheLoad {
public:
    CacheLoad(const fs::path& folder, const fs::path& root, std::unique_ptr<Vault>& walked, const IndexCache::Walked* told)
        : folder_(folder), root_(root), walked_(walked), told_(told) {}

    // Starts the walk of the vault, telling `told` of it on the walking thread.
    void walkVault();
    // The file of notes whole, with the checksum it ends with.
    bool readNotesFile();
    // The header: the format, the program and the vault it was written by and for, the full-text
    // database's name and checksum, the links' table of target keys and where each record starts.
    bool readHeader();
    // The changes kept since the file of notes was written, when they are its (saveChanges):
    // the database as they left it, and the notes they name, to be read again.
    void readKeptChanges();
    // Each note's record, read on all cores, and the notes by path.
    bool readRecords();
    // Starts the check of the full-text database: held first, then checked whole before SQLite
    // reads any of it.
    void checkDatabase();
    // Starts putting the link index back as it was kept: its notes as they were, each with its
    // links as parsed and resolved then.
    void restoreLinks();
    // Waits for the walk and the database check; false when the database or the vault's root
    // does not fit what was kept.
    bool awaitVault();
    // Each note of the vault now: its entry in the cache while its file is the one read then.
    void matchNotes();
    // The notes to read again and the cached notes gone from the vault; false when so much of
    // the vault changed that one whole reading costs less.
    bool listChanges();
    // The changed notes read, and their links and tags parsed; every note's tags.
    void readChangedNotes();
    // The full-text rows, the tags, the stamps and the links brought up to date; false when the
    // link index could not be put back.
    bool updateIndexes();
    // The indexes made, with the walked vault.
    IndexCache::Indexes finish();

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    const fs::path& folder_;
    const fs::path& root_;
    std::unique_ptr<Vault>& walked_;
    const IndexCache::Walked* told_;

    // The file of notes and what it holds: the records point into its bytes.
    std::optional<std::string> bytes_;
    std::string_view body_;
    Reader in_{std::string_view()};
    Head header_;
    LinkIndex::KeptTargets targets_;
    std::vector<std::uint64_t> starts_;
    std::size_t recordsAt_ = 0;
    std::vector<CachedNote> cached_;
    std::unordered_map<std::string_view, std::size_t> byPath_;
    std::vector<SearchIndex::Row> rows_;
    // The changes kept since the file of notes was written, when there are.
    std::optional<KeptChanges> kept_;

    std::unique_ptr<SearchIndex> search_;
    IndexCache::Indexes made_;
    fs::path vaultRoot_;
    std::vector<Note> keptNotes_;
    std::vector<std::optional<LinkIndex::Parsed>> keptParsed_;
    std::vector<LinkIndex::Resolution> keptResolved_;
    bool restored_ = false;

    // The notes of the vault now, by position in its list: the cached entry each comes from (or
    // kNone), its stamp, and its place among the changed notes (or kNone).
    std::vector<std::size_t> from_;
    std::vector<FileStamp> stamps_;
    std::vector<std::size_t> changedAt_;
    std::vector<NoteText> changed_;
    std::vector<std::string> removed_;
    // Notes the kept changes gave a row that are gone, of which the file of notes knows nothing.
    std::vector<std::string> goneSinceKept_;
    std::vector<std::optional<LinkIndex::Parsed>> parsedNow_;
    std::vector<std::vector<std::string>> tags_;

    // The work beside the caller's, in the order it starts.
    std::future<void> walking_;
    std::future<void> checking_;
    std::future<void> restoring_;
};

void CacheLoad::walkVault() {
    walking_ = std::async(std::launch::async, [this] {
        walked_ = std::make_unique<Vault>(root_);
        if (told_) (*told_)(walked_.get());
    });
}

bool CacheLoad::readNotesFile() {
    try {
        const FileDescriptor fd(openNotesFile(folder_));
        if (!fd) return false;
        bytes_ = files::readOpenFile(fd.get(), folder_ / kNotesFile);
    } catch (const IOError&) {
        return false;
    }
    // The file ends with the checksum of everything before it.
    const std::optional<std::string_view> body = unsealed(*bytes_);
    if (!body) return false;
    body_ = *body;
    return true;
}

bool CacheLoad::readHeader() {
    in_ = Reader(body_);
    std::optional<Head> head = readHead(in_);
    if (!head || head->program != thisProgram() || head->vaultPath != realPathOf(root_)) return false;
    header_ = std::move(*head);
    targets_ = readTargets(in_);
    // Where each note's record starts; the records follow.
    starts_ = readRecordStarts(in_);
    recordsAt_ = body_.size() - in_.left();
    return true;
}

void CacheLoad::readKeptChanges() {
    std::optional<KeptChanges> changes = readChanges(folder_);
    // Changes made to this file's database since this file was written; older ones were
    // written before it and are in it.
    if (!changes || changes->database != header_.database || changes->from != header_.databaseSum) return;
    header_.databaseSum = changes->to;
    kept_ = std::move(changes);
}

bool CacheLoad::readRecords() {
    cached_.resize(starts_.size());
    std::atomic<bool> malformed = false;
    parallelFor(cached_.size(), [&](std::size_t i) {
        const std::uint64_t end = i + 1 < starts_.size() ? starts_[i + 1] : body_.size() - recordsAt_;
        if (starts_[i] > end || end > body_.size() - recordsAt_) {
            malformed = true;
            return;
        }
        Reader record(body_.substr(recordsAt_ + starts_[i], end - starts_[i]));
        try {
            cached_[i] = readCachedNote(record);
            if (!record.atEnd()) malformed = true;
        } catch (const Malformed&) {
            malformed = true;
        }
    });
    if (malformed) return false;
    byPath_.reserve(cached_.size());
    for (std::size_t i = 0; i < cached_.size(); ++i) {
        if (!byPath_.emplace(cached_[i].path, i).second) return false;
        // The rows of the notes the kept changes name are theirs.
        if (cached_[i].row && !(kept_ && kept_->rows.contains(std::string(cached_[i].path))))
            rows_.emplace_back(std::string(cached_[i].path), *cached_[i].row);
    }
    if (kept_) {
        for (const auto& [path, row] : kept_->rows)
            if (row) rows_.emplace_back(path, *row);
    }
    return true;
}

void CacheLoad::checkDatabase() {
    checking_ = std::async(std::launch::async, [this] {
        search_ = SearchIndex::inFile(folder_ / header_.database, &rows_, [&](int fd) { return fileSum(fd) == header_.databaseSum; });
    });
}

void CacheLoad::restoreLinks() {
    made_.fromCache = true;
    vaultRoot_ = Vault::standardizedRoot(root_);
    const std::string rootPrefix = vaultRoot_.native().ends_with('/') ? vaultRoot_.native() : vaultRoot_.native() + '/';
    keptNotes_.resize(cached_.size());
    keptParsed_.resize(cached_.size());
    keptResolved_.resize(cached_.size());
    parallelFor(cached_.size(), [&](std::size_t i) {
        CachedNote& note = cached_[i];
        keptNotes_[i] = Note{fs::path(rootPrefix + std::string(note.path)), std::string(note.path)};
        if (note.readable) keptParsed_[i] = LinkIndex::Parsed{std::move(*note.wikilinks), std::move(note.markdownTargets)};
        keptResolved_[i] = std::move(note.resolution);
    });
    restoring_ = std::async(std::launch::async, [this] {
        restored_ = made_.links.restore(vaultRoot_, std::move(keptNotes_), std::move(keptParsed_), std::move(keptResolved_), &targets_);
    });
}

bool CacheLoad::awaitVault() {
    walking_.get();
    checking_.get();
    if (!search_) return false;
    // The vault stays the caller's until the indexes are made, for a whole reading otherwise.
    return walked_->root() == vaultRoot_;
}

void CacheLoad::matchNotes() {
    const Vault& vault = *walked_;
    const std::vector<Note>& notes = vault.notes();
    // A note that is a link to another file is read again, as every update does.
    from_.assign(notes.size(), kNone);
    stamps_.resize(notes.size());
    parallelFor(notes.size(), [&](std::size_t i) {
        auto hit = byPath_.find(notes[i].relativePath);
        if (hit == byPath_.end() || vault.linkedNotes().contains(notes[i].relativePath)) return;
        // A note changed since the file of notes was written is read again.
        if (kept_ && kept_->rows.contains(notes[i].relativePath)) return;
        stamps_[i] = FileStamp::of(notes[i].url);
        if (cached_[hit->second].stamp.sameFile(stamps_[i])) from_[i] = hit->second;
    });
}

bool CacheLoad::listChanges() {
    const Vault& vault = *walked_;
    const std::vector<Note>& notes = vault.notes();
    changedAt_.assign(notes.size(), kNone);
    std::vector<bool> kept(cached_.size(), false);
    for (std::size_t i = 0; i < notes.size(); ++i) {
        if (from_[i] != kNone) {
            kept[from_[i]] = true;
            continue;
        }
        changedAt_[i] = changed_.size();
        changed_.push_back(NoteText{notes[i], std::nullopt});
    }
    for (std::size_t i = 0; i < cached_.size(); ++i) {
        if (!kept[i] && !vault.note(cached_[i].path)) removed_.emplace_back(cached_[i].path);
    }
    // A note that came after the file of notes was written and is gone again leaves its row.
    if (kept_) {
        for (const auto& [path, row] : kept_->rows)
            if (row && !byPath_.contains(path) && !vault.note(path)) goneSinceKept_.push_back(path);
    }
    return !IndexUpdate::readsWhole(changed_.size() + removed_.size(), notes.size());
}

void CacheLoad::readChangedNotes() {
    parallelFor(changed_.size(), [&](std::size_t i) { changed_[i].read(); });
    NoteText::throwIfFailedForNow(changed_);

    // The links and tags: the cached notes' as kept, the others' parsed now.
    IndexParts now = IndexParts::of(changed_);
    parsedNow_ = std::move(now.links);
    std::vector<std::vector<std::string>>& tagsNow = now.tags;
    tags_.resize(walked_->notes().size());
    parallelFor(tags_.size(), [&](std::size_t i) {
        if (changedAt_[i] != kNone)
            tags_[i] = std::move(tagsNow[changedAt_[i]]);
        else
            tags_[i] = std::move(cached_[from_[i]].tags);
    });
}

bool CacheLoad::updateIndexes() {
    const std::vector<Note>& notes = walked_->notes();
    // The full-text rows, the tags and the stamps, each on a thread of its own, beside the links,
    // which take the longest.
    std::future<void> fullText = std::async(std::launch::async, [&] {
        std::vector<std::string> rowsGone = removed_;
        rowsGone.insert(rowsGone.end(), goneSinceKept_.begin(), goneSinceKept_.end());
        search_->update(changed_, rowsGone);
    });
    std::future<void> tagging = std::async(std::launch::async, [&] { made_.tags.rebuild(notes, std::move(tags_)); });
    std::future<void> stamping = std::async(std::launch::async, [&] {
        made_.stamps.reserve(notes.size());
        for (std::size_t i = 0; i < notes.size(); ++i)
            made_.stamps.emplace(notes[i].relativePath, changedAt_[i] != kNone ? changed_[changedAt_[i]].stamp : stamps_[i]);
    });
    restoring_.get();
    if (restored_ && (!changed_.empty() || !removed_.empty())) made_.links.update(notes, changed_, removed_, std::move(parsedNow_));
    fullText.get();
    tagging.get();
    stamping.get();
    return restored_;
}

IndexCache::Indexes CacheLoad::finish() {
    made_.notesRead = changed_.size();
    made_.unsaved = !changed_.empty() || !removed_.empty() || kept_;
    made_.fromKeptChanges = kept_.has_value();
    // What the file of notes no longer tells of these indexes: every note read again or gone,
    // those of the kept changes included.
    for (const NoteText& note : changed_) made_.changedSinceKept.push_back(note.note.relativePath);
    made_.changedSinceKept.insert(made_.changedSinceKept.end(), removed_.begin(), removed_.end());
    made_.changedSinceKept.insert(made_.changedSinceKept.end(), goneSinceKept_.begin(), goneSinceKept_.end());
    if (kept_) {
        for (const auto& entry : kept_->rows) made_.changedSinceKept.push_back(entry.first);
    }
    std::sort(made_.changedSinceKept.begin(), made_.changedSinceKept.end());
    made_.changedSinceKept.erase(std::unique(made_.changedSinceKept.begin(), made_.changedSinceKept.end()),
                                 made_.changedSinceKept.end());
    made_.search = std::move(search_);
    made_.vault = std::move(walked_);
    return std::move(made_);
}

}  // namespace

}  // namespace cache_format

std::optional<IndexCache::Indexes> IndexCache::load(const fs::path& root, std::unique_ptr<Vault>& walked,
                                                    const Walked* told) const {
    cache_format::CacheLoad loading(folder_, root, walked, told);
    // The vault is walked beside the reading of the file of notes, which does not need it; a
    // cache that cannot be used leaves the walk to the whole reading. A link in the cache
    // folder's place is never read through.
    loading.walkVault();
    if (!ownFolder(false) || !loading.readNotesFile() || !loading.readHeader()) return std::nullopt;
    loading.readKeptChanges();
    if (!loading.readRecords()) return std::nullopt;
    // The full-text database and the link index as kept need nothing of the vault as it is
    // now: both are put back beside the walk.
    loading.checkDatabase();
    loading.restoreLinks();
    if (!loading.awaitVault()) return std::nullopt;
    loading.matchNotes();
    if (!loading.listChanges()) return std::nullopt;
    loading.readChangedNotes();
    if (!loading.updateIndexes()) return std::nullopt;
    return loading.finish();
}

}  // namespace welmora
