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
#include <thread>

namespace welmora {

namespace fs = std::filesystem;

struct VaultIndexer::Latest {
    std::uint64_t sequence = 0;
    std::chrono::system_clock::time_point madeAt;
    std::shared_ptr<Vault> vault;
    FileTree fileTree;
    std::shared_ptr<LinkIndex> links;
    std::shared_ptr<TagIndex> tags;
    std::shared_ptr<SearchIndex> search;
    std::shared_ptr<const NoteNames> nameCounts;
    std::shared_ptr<const MentionScanner::NameTable> mentionNames;
    std::string vaultID;

    IndexSet set() const { return IndexSet{vault, links, tags, search, sequence, madeAt}; }
};

VaultIndexer::VaultIndexer(Loaded& opened, std::unique_ptr<IndexCache> cache, Made made)
    : generation_(opened.generation), made_(std::move(made)), cache_(std::move(cache)) {
    auto latest = std::make_shared<Latest>();
    latest->madeAt = std::chrono::system_clock::now();
    latest->vault = opened.vault;
    latest->fileTree = opened.fileTree;
    latest->links = opened.links;
    latest->tags = opened.tags;
    latest->search = opened.search;
    latest->nameCounts = opened.nameCounts;
    latest->mentionNames = opened.mentionNames;
    latest->vaultID = opened.vaultID;
    latest_ = std::move(latest);
    stamps_ = std::move(opened.stamps);
    unsaved_ = opened.unsaved;
    // Opened from the cache, its file of notes holds for all but what the opening changed; a
    // whole reading has a database of its own, which no file of notes names yet.
    fileOfNotesHolds_ = opened.fromCache;
    changedSinceKept_.insert(opened.changedSinceKept.begin(), opened.changedSinceKept.end());
}

VaultIndexer::~VaultIndexer() = default;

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
    std::shared_ptr<const Latest> latest;
    {
        std::lock_guard lock(latestMutex_);
        latest = latest_;
    }
    if (!latest || !latest->vault || !latest->links || !latest->tags) return;
    if (!spareLinks_ || !spareTags_) {
        spareLinks_ = std::make_shared<LinkIndex>(*latest->links);
        spareTags_ = std::make_shared<TagIndex>(*latest->tags);
        spareBehind_.reset();
    }
    if (!spareVault_) {
        spareVault_ = std::make_shared<Vault>(*latest->vault, Vault::Change{});
        spareVaultBehind_.reset();
    }
}

void VaultIndexer::waitForSpare() const {
    // What holds the spare most often lets go of it within milliseconds: the main thread that
    // has not shown the newer set yet, a search for mentions scanning a note. Copying the indexes
    // instead costs seconds on a large vault, so the update waits a moment for it; what holds it
    // longer (a reader of an older set) leaves the update to a copy.
    const auto held = [this] {
        return (spareLinks_ && spareLinks_.use_count() > 1) || (spareTags_ && spareTags_.use_count() > 1) ||
               (spareVault_ && spareVault_.use_count() > 1);
    };
    const auto deadline = std::chrono::steady_clock::now() + kSpareWait;
    while (held() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void VaultIndexer::keep() {
    std::lock_guard making(making_);
    save();
}

void VaultIndexer::save() {
    if (!cache_ || !unsaved_) return;
    std::shared_ptr<const Latest> latest;
    {
        std::lock_guard lock(latestMutex_);
        latest = latest_;
    }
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
    std::shared_ptr<const Latest> latest;
    {
        std::lock_guard lock(latestMutex_);
        latest = latest_;
    }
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

void VaultIndexer::make(std::vector<std::string> paths, bool whole, bool requested) {
    std::unique_lock making(making_);
    std::shared_ptr<const Latest> latest;
    {
        std::lock_guard lock(latestMutex_);
        latest = latest_;
    }
    auto owned = std::make_unique<Loaded>();
    Loaded& base = *owned;
    base.generation = generation_;
    base.vault = latest->vault;
    base.fileTree = latest->fileTree;
    base.links = latest->links;
    base.tags = latest->tags;
    base.search = latest->search;
    base.nameCounts = latest->nameCounts;
    base.mentionNames = latest->mentionNames;
    base.vaultID = latest->vaultID;
    // The spare goes along when nothing but the indexer holds it (no new reference to it can be
    // made meanwhile: the indexer hands out only the newest set); otherwise the update starts
    // from a copy, and a held spare stays for a later update (what holds it, a reading on its
    // way to the main thread, lets go of it soon) until one replaces it. A whole reading needs
    // none.
    if (whole) {
        spareLinks_.reset();
        spareTags_.reset();
        spareBehind_.reset();
        spareVault_.reset();
        spareVaultBehind_.reset();
    }
    if (!whole) waitForSpare();
    if (spareLinks_ && spareTags_ && spareLinks_.use_count() == 1 && spareTags_.use_count() == 1) {
        base.spareLinks = std::move(spareLinks_);
        base.spareTags = std::move(spareTags_);
        base.spareBehind = std::move(spareBehind_);
    }
    if (spareVault_ && spareVault_.use_count() == 1) {
        base.spareVault = std::move(spareVault_);
        base.spareVaultBehind = std::move(spareVaultBehind_);
    }

    auto loaded = std::make_shared<Loaded>();
    loaded->generation = generation_;
    try {
        if (whole) {
            loaded->build(latest->vault->root(), cache_.get(), true);
        } else {
            loaded->update(base, std::move(paths), cache_.get());
        }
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

    // Nothing changed: the same set stays, and only the session hears, when it asked.
    const bool changed = loaded->vault != base.vault || loaded->links != base.links || loaded->tags != base.tags || loaded->whole;
    if (!changed) {
        if (base.spareLinks) {
            spareLinks_ = std::move(base.spareLinks);
            spareTags_ = std::move(base.spareTags);
            spareBehind_ = std::move(base.spareBehind);
        }
        if (base.spareVault) {
            spareVault_ = std::move(base.spareVault);
            spareVaultBehind_ = std::move(base.spareVaultBehind);
        }
        if (!requested) return;
    }

    bool keepNow = false;
    if (changed) {
        if (loaded->whole) {
            // Read whole (asked, or the update could not tell what changed): no spare is one
            // update behind it.
            spareLinks_.reset();
            spareTags_.reset();
            spareBehind_.reset();
            spareVault_.reset();
            spareVaultBehind_.reset();
            stamps_ = std::move(loaded->stamps);
            unsaved_ = loaded->unsaved;
            fileOfNotesHolds_ = loaded->fromCache;
            changedSinceKept_.clear();
            changedSinceKept_.insert(loaded->changedSinceKept.begin(), loaded->changedSinceKept.end());
            keepNow = unsaved_ && (!loaded->fromCache || loaded->fromKeptChanges);
        } else if (loaded->changes) {
            for (const std::string& path : loaded->changes->change.removed) {
                stamps_.erase(path);
                changedSinceKept_.insert(path);
            }
            for (const NoteText& entry : loaded->changes->changed) {
                stamps_.insert_or_assign(entry.note.relativePath, entry.stamp);
                changedSinceKept_.insert(entry.note.relativePath);
            }
            unsaved_ = true;
            // The indexes this update replaced become the spare, one update behind; so does the
            // note list a change of the list replaced. An update that kept the list hands back
            // the spare note list it was given.
            if (loaded->links != base.links && loaded->tags != base.tags) {
                spareLinks_ = std::move(base.links);
                spareTags_ = std::move(base.tags);
                spareBehind_ = loaded->changes;
            }
            if (loaded->changes->change.listChanged() && loaded->vault != base.vault) {
                spareVault_ = std::move(base.vault);
                spareVaultBehind_ = loaded->changes;
            } else if (loaded->spareVault) {
                spareVault_ = std::move(loaded->spareVault);
                spareVaultBehind_ = std::move(loaded->spareVaultBehind);
            }
        }
        auto next = std::make_shared<Latest>();
        next->sequence = ++sequence_;
        next->madeAt = std::chrono::system_clock::now();
        next->vault = loaded->vault;
        next->fileTree = loaded->fileTree ? loaded->fileTree : latest->fileTree;
        next->links = loaded->links;
        next->tags = loaded->tags;
        next->search = loaded->search;
        next->nameCounts = loaded->nameCounts;
        next->mentionNames = loaded->mentionNames;
        next->vaultID = loaded->vaultID;
        {
            std::lock_guard lock(latestMutex_);
            // Names adopted for this very note list while the set was made go along.
            if (!next->mentionNames && latest_->vault == next->vault) next->mentionNames = latest_->mentionNames;
            latest_ = next;
        }
        latest = std::move(next);
    }
    // What the main thread gets holds none of the spares, nor the notes read for the update.
    loaded->spareLinks.reset();
    loaded->spareTags.reset();
    loaded->spareBehind.reset();
    loaded->spareVault.reset();
    loaded->spareVaultBehind.reset();
    loaded->changes.reset();
    loaded->stamps.clear();
    // A reading asked for that changed nothing still goes to the session, as a reading of its own.
    loaded->sequence = changed ? latest->sequence : ++sequence_;
    loaded->requested = requested;
    owned.reset();
    if (changed) {
        const IndexSet set = latest->set();
        for (const auto& [number, follower] : followers_) follower(set);
    }
    if (made_) made_(std::move(loaded));
    // A whole reading is kept at once, so that a run that ends without a clean stop still
    // leaves it for the next; nothing changes the indexes meanwhile.
    if (keepNow) save();
}

}  // namespace welmora
