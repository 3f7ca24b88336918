#include "app/model/vault_indexer.hpp"

#include "kit/support/error.hpp"
#include "kit/vault/index_cache.hpp"
#include "kit/vault/index_update.hpp"
#include "kit/vault/link_index.hpp"
#include "kit/vault/search_index.hpp"
#include "kit/vault/tag_index.hpp"
#include "kit/vault/vault.hpp"
#include "kit/vault/vault_watcher.hpp"

#include <chrono>
#include <exception>

namespace welmora {

namespace fs = std::filesystem;

struct VaultIndexer::Latest {
    std::uint64_t sequence = 0;
    std::chrono::system_clock::time_point madeAt = std::chrono::system_clock::now();
    std::shared_ptr<Vault> vault;
    FileTree fileTree;
    std::shared_ptr<LinkIndex> links;
    std::shared_ptr<TagIndex> tags;
    std::shared_ptr<SearchIndex> search;
    std::shared_ptr<const NoteNames> nameCounts;
    std::shared_ptr<const MentionScanner::NameTable> mentionNames;
    std::string vaultID;

    // The set of what `reading` holds, made now.
    Latest(const Loaded& reading, std::uint64_t number)
        : sequence(number), vault(reading.vault), fileTree(reading.fileTree), links(reading.links), tags(reading.tags),
          search(reading.search), nameCounts(reading.nameCounts), mentionNames(reading.mentionNames), vaultID(reading.vaultID) {}
    // The reading an update starts from: what the set holds.
    void startReading(Loaded& base) const {
        base.vault = vault;
        base.fileTree = fileTree;
        base.links = links;
        base.tags = tags;
        base.search = search;
        base.nameCounts = nameCounts;
        base.mentionNames = mentionNames;
        base.vaultID = vaultID;
    }
    IndexSet set() const { return IndexSet{vault, links, tags, search, sequence, madeAt}; }
};

VaultIndexer::VaultIndexer(Loaded& opened, std::unique_ptr<IndexCache> cache, Made made)
    : generation_(opened.generation), made_(std::move(made)), cache_(std::move(cache)) {
    // From now on the opening's objects are lent: `opened` holds leases of them, as every reader
    // does.
    opened.vault = spares_.lend(std::move(opened.vault));
    opened.links = spares_.lend(std::move(opened.links));
    opened.tags = spares_.lend(std::move(opened.tags));
    latest_ = std::make_shared<Latest>(opened, 0);
    stamps_ = std::move(opened.stamps);
    unsaved_ = opened.unsaved;
    // Opened from the cache, its file of notes holds for all but what the opening changed; a
    // whole reading has a database of its own, which no file of notes names yet.
    fileOfNotesHolds_ = opened.fromCache;
    changedSinceKept_.insert(opened.changedSinceKept.begin(), opened.changedSinceKept.end());
}

VaultIndexer::~VaultIndexer() = default;

std::shared_ptr<const VaultIndexer::Latest> VaultIndexer::latest() const {
    std::lock_guard lock(latestMutex_);
    return latest_;
}

IndexSet VaultIndexer::indexes() const {
    std::lock_guard lock(latestMutex_);
    return latest_->set();
}

std::pair<std::uint64_t, IndexSet> VaultIndexer::follow(Follower follower) {
    std::lock_guard making(making_);
    const std::uint64_t number = ++nextFollower_;
    followers_.emplace(number, std::move(follower));
    return {number, indexes()};
}

void VaultIndexer::unfollow(std::uint64_t number) {
    std::lock_guard making(making_);
    followers_.erase(number);
}

void VaultIndexer::update(const std::vector<std::string>& relativePaths) {
    if (relativePaths.empty()) return;
    make(relativePaths, false, false);
}

void VaultIndexer::rebuild() { make({}, true, false); }

void VaultIndexer::refresh(std::vector<std::string> paths, bool whole) { make(std::move(paths), whole, true); }

void VaultIndexer::adoptMentionNames(const Vault* vault, std::shared_ptr<const MentionScanner::NameTable> names) {
    std::lock_guard lock(latestMutex_);
    if (!vault || latest_->vault.get() != vault || latest_->mentionNames) return;
    auto latest = std::make_shared<Latest>(*latest_);
    latest->mentionNames = std::move(names);
    latest_ = std::move(latest);
}

std::optional<fs::path> VaultIndexer::cacheFolder() const {
    std::lock_guard making(making_);
    if (!cache_) return std::nullopt;
    return cache_->folder();
}

void VaultIndexer::prepareSpare() {
    std::lock_guard making(making_);
    const std::shared_ptr<const Latest> latest = this->latest();
    if (!latest || !latest->vault || !latest->links || !latest->tags) return;
    if (!spares_.hasIndexes())
        spares_.keepIndexes({std::make_shared<LinkIndex>(*latest->links), std::make_shared<TagIndex>(*latest->tags), nullptr});
    if (!spares_.hasVault()) spares_.keepVault({std::make_shared<Vault>(*latest->vault, Vault::Change{}), nullptr});
}

bool VaultIndexer::handBack(std::shared_ptr<Vault> vault, std::shared_ptr<LinkIndex> links, std::shared_ptr<TagIndex> tags) {
    return spares_.handBack(std::move(vault), std::move(links), std::move(tags));
}

void VaultIndexer::freeReturned() { spares_.freeReturned(); }

void VaultIndexer::keep() {
    std::lock_guard making(making_);
    save();
}

void VaultIndexer::save() {
    if (!cache_ || !unsaved_) return;
    const std::shared_ptr<const Latest> latest = this->latest();
    if (!latest->vault || !latest->links || !latest->tags || !latest->search) return;
    if (cache_->save(*latest->vault, *latest->links, *latest->tags, *latest->search, stamps_)) {
        unsaved_ = false;
        fileOfNotesHolds_ = true;
        changedSinceKept_.clear();
    }
}

void VaultIndexer::keepChanges() {
    std::lock_guard making(making_);
    if (!cache_ || !unsaved_) return;
    const std::shared_ptr<const Latest> latest = this->latest();
    if (!latest->search) return;
    // Only what changed since the file of notes was written; the next opening reads those notes
    // again. Where that file no longer holds, the indexes are kept whole.
    if (fileOfNotesHolds_ &&
        cache_->saveChanges(*latest->search, std::vector<std::string>(changedSinceKept_.begin(), changedSinceKept_.end()))) {
        unsaved_ = false;
        return;
    }
    save();
}

// ---- making a set ----

void VaultIndexer::make(std::vector<std::string> paths, bool whole, bool requested) {
    std::unique_lock making(making_);
    std::shared_ptr<const Latest> latest = this->latest();
    std::unique_ptr<Loaded> base = startFrom(*latest, whole);
    std::shared_ptr<Loaded> loaded = read(*base, std::move(paths), whole);
    // Nothing changed: the same set stays, and only the session hears, when it asked.
    const bool changed = loaded->vault != base->vault || loaded->links != base->links || loaded->tags != base->tags || loaded->whole;
    bool keepNow = false;
    if (!changed) {
        putBack(*base);
        if (!requested) return;
    } else {
        if (loaded->whole)
            keepNow = recordWhole(*loaded);
        else
            recordUpdate(*base, *loaded);
        latest = publish(*base, *loaded, *latest);
    }
    base.reset();
    tell(std::move(loaded), *latest, changed, requested);
    // A whole reading is kept at once, so that a run that ends without a clean stop still
    // leaves it for the next; nothing changes the indexes meanwhile.
    if (keepNow) save();
}

std::unique_ptr<VaultIndexer::Loaded> VaultIndexer::startFrom(const Latest& latest, bool whole) {
    auto base = std::make_unique<Loaded>();
    base->generation = generation_;
    latest.startReading(*base);
    // A whole reading needs no spare. Else the spares go along once every reader has handed them
    // back; one still held then stays wanted for a later update (what holds it, a reading on its
    // way to the main thread, lets go of it soon) until one replaces it, and this update starts
    // from a copy.
    if (whole) {
        spares_.clear();
        return base;
    }
    const auto deadline = std::chrono::steady_clock::now() + kSpareWait;
    if (std::optional<SpareIndexes::Indexes> spare = spares_.takeIndexes(deadline)) {
        base->spareLinks = std::move(spare->links);
        base->spareTags = std::move(spare->tags);
        base->spareBehind = std::move(spare->behind);
    }
    if (std::optional<SpareIndexes::NoteList> spare = spares_.takeVault(deadline)) {
        base->spareVault = std::move(spare->vault);
        base->spareVaultBehind = std::move(spare->behind);
    }
    return base;
}

std::shared_ptr<VaultIndexer::Loaded> VaultIndexer::read(const Loaded& base, std::vector<std::string> paths, bool whole) {
    auto loaded = std::make_shared<Loaded>();
    loaded->generation = generation_;
    try {
        if (whole)
            loaded->build(base.vault->root(), cache_.get(), true);
        else
            loaded->update(base, std::move(paths), cache_.get());
    } catch (...) {
        // A spare half brought forward goes with `base`. Out of descriptors or memory, nothing
        // was learnt of the paths and nothing changed; any other failure may have left part of
        // the change in the full-text index, which is then kept nowhere.
        bool temporary = false;
        try {
            throw;
        } catch (const IOError& e) {
            temporary = e.isTemporary();
        } catch (...) {
        }
        if (!temporary) {
            cache_.reset();
            stamps_.clear();
            unsaved_ = false;
            fileOfNotesHolds_ = false;
            changedSinceKept_.clear();
        }
        throw;
    }
    return loaded;
}

void VaultIndexer::putBack(Loaded& base) {
    if (base.spareLinks && base.spareTags)
        spares_.keepIndexes({std::move(base.spareLinks), std::move(base.spareTags), std::move(base.spareBehind)});
    if (base.spareVault) spares_.keepVault({std::move(base.spareVault), std::move(base.spareVaultBehind)});
}

bool VaultIndexer::recordWhole(Loaded& loaded) {
    // Read whole (asked, or the update could not tell what changed): no spare is one update
    // behind it.
    spares_.clear();
    stamps_ = std::move(loaded.stamps);
    unsaved_ = loaded.unsaved;
    fileOfNotesHolds_ = loaded.fromCache;
    changedSinceKept_.clear();
    changedSinceKept_.insert(loaded.changedSinceKept.begin(), loaded.changedSinceKept.end());
    return unsaved_ && (!loaded.fromCache || loaded.fromKeptChanges);
}

void VaultIndexer::recordUpdate(const Loaded& base, Loaded& loaded) {
    if (!loaded.changes) return;
    for (const std::string& path : loaded.changes->change.removed) {
        stamps_.erase(path);
        changedSinceKept_.insert(path);
    }
    for (const NoteText& entry : loaded.changes->changed) {
        stamps_.insert_or_assign(entry.note.relativePath, entry.stamp);
        changedSinceKept_.insert(entry.note.relativePath);
    }
    unsaved_ = true;
    // The indexes this update replaced become the spare, one update behind, once their readers
    // have handed them back; so does the note list a change of the list replaced. An update
    // that kept the list hands back the spare note list it was given.
    if (loaded.links != base.links && loaded.tags != base.tags) spares_.expectIndexes(base.links, base.tags, loaded.changes);
    if (loaded.changes->change.listChanged() && loaded.vault != base.vault)
        spares_.expectVault(base.vault, loaded.changes);
    else if (loaded.spareVault)
        spares_.keepVault({std::move(loaded.spareVault), std::move(loaded.spareVaultBehind)});
}

std::shared_ptr<const VaultIndexer::Latest> VaultIndexer::publish(Loaded& base, Loaded& loaded, const Latest& previous) {
    // What the reading made anew is lent from now on; the spares it was made on are its alone
    // by now, and what it kept of the set before is lent already.
    base.spareLinks.reset();
    base.spareTags.reset();
    base.spareVault.reset();
    loaded.spareVault.reset();
    if (loaded.vault != base.vault) loaded.vault = spares_.lend(std::move(loaded.vault));
    if (loaded.links != base.links) loaded.links = spares_.lend(std::move(loaded.links));
    if (loaded.tags != base.tags) loaded.tags = spares_.lend(std::move(loaded.tags));
    auto next = std::make_shared<Latest>(loaded, ++sequence_);
    if (!next->fileTree) next->fileTree = previous.fileTree;
    std::lock_guard lock(latestMutex_);
    // Names adopted for this very note list while the set was made go along.
    if (!next->mentionNames && latest_->vault == next->vault) next->mentionNames = latest_->mentionNames;
    latest_ = next;
    return next;
}

void VaultIndexer::tell(std::shared_ptr<Loaded> loaded, const Latest& latest, bool changed, bool requested) {
    // What the main thread gets holds none of the spares, nor the notes read for the update.
    loaded->spareLinks.reset();
    loaded->spareTags.reset();
    loaded->spareBehind.reset();
    loaded->spareVault.reset();
    loaded->spareVaultBehind.reset();
    loaded->changes.reset();
    loaded->stamps.clear();
    // A reading asked for that changed nothing still goes to the session, as a reading of its own.
    loaded->sequence = changed ? latest.sequence : ++sequence_;
    loaded->requested = requested;
    if (changed) {
        const IndexSet set = latest.set();
        for (const auto& [number, follower] : followers_) follower(set);
    }
    if (made_) made_(std::move(loaded));
}

}  // namespace welmora
