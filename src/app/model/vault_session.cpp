#include "app/model/vault_session.hpp"

#include "app/model/vault_indexer.hpp"

#include "kit/support/error.hpp"
#include "kit/vault/index_cache.hpp"
#include "kit/vault/index_rebuild.hpp"
#include "kit/vault/index_parts.hpp"
#include "kit/vault/index_update.hpp"
#include "kit/vault/link_index.hpp"
#include "kit/vault/search_index.hpp"
#include "kit/vault/tag_index.hpp"
#include "kit/vault/vault.hpp"
#include "kit/vault/vault_snapshot.hpp"
#include "kit/vault/vault_watcher.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>
#include <thread>

namespace welmora {

namespace fs = std::filesystem;

namespace {

// How long a reading that ran out of descriptors or memory waits before it is tried again.
constexpr std::chrono::milliseconds kRetryAfterShortage{500};

std::vector<std::string> tagNamesOf(const TagIndex& tags) {
    std::vector<std::string> names;
    for (const TagCount& count : tags.tagCounts()) names.push_back(count.tag);
    return names;
}

// A path with a hidden component never names a note (a note linked to a file there is read
// again with every update anyway).
bool isHidden(std::string_view path) {
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start && path[start] == '.') return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

VaultSession::Loaded::~Loaded() = default;

namespace {

// What is made from the note list alone, on threads of its own beside the indexes: the file tree
// on one (on a large vault the longest of these steps), the note names and the names the search
// for mentions compares on another. Each thread fills only its own fields of
// the reading. Joined before the vault they read goes.
class ListsBeside {
public:
    explicit ListsBeside(VaultSession::Loaded& loaded) : loaded_(loaded) {}
    ~ListsBeside() { joinQuietly(); }
    ListsBeside(const ListsBeside&) = delete;
    ListsBeside& operator=(const ListsBeside&) = delete;

    // Starts on `vault` (nothing: only joins what runs). What was started ends only when joined,
    // which must be before the vault goes. Never throws: a failure is given by the joins.
    void start(const Vault* vault) noexcept {
        joinQuietly();
        vault_ = vault;
        if (!vault) return;
        try {
            tree_ = std::thread([this, vault] {
                try {
                    loaded_.fileTree = std::make_shared<const std::vector<FileNode>>(FileTreeBuilder::build(vault->notes()));
                } catch (...) {
                    treeFailure_ = std::current_exception();
                }
            });
        } catch (...) {
            treeFailure_ = std::current_exception();
        }
        try {
            names_ = std::thread([this, vault] {
                try {
                    loaded_.nameCounts = std::make_shared<const NoteNames>(vault->notes());
                    loaded_.noteNames = loaded_.nameCounts->names();
                    loaded_.mentionNames = std::make_shared<const MentionScanner::NameTable>(*vault);
                    loaded_.mentionNames->prepare();
                } catch (...) {
                    namesFailure_ = std::current_exception();
                }
            });
        } catch (...) {
            namesFailure_ = std::current_exception();
        }
    }
    const Vault* vault() const { return vault_; }

    void joinNames() { join(names_, namesFailure_); }
    void joinTree() { join(tree_, treeFailure_); }

private:
    static void join(std::thread& thread, std::exception_ptr& failure) {
        if (thread.joinable()) thread.join();
        if (failure) std::rethrow_exception(std::exchange(failure, nullptr));
    }
    void joinQuietly() {
        if (tree_.joinable()) tree_.join();
        if (names_.joinable()) names_.join();
        treeFailure_ = namesFailure_ = nullptr;
    }

    VaultSession::Loaded& loaded_;
    const Vault* vault_ = nullptr;
    std::thread tree_;
    std::thread names_;
    std::exception_ptr treeFailure_;
    std::exception_ptr namesFailure_;
};

}  // namespace

void VaultSession::Loaded::build(const fs::path& root, const IndexCache* cache, bool afresh,
                                 const std::function<void(Loaded&)>& beside, ReadingProgress* progress) {
    whole = true;
    touched.clear();
    ListsBeside lists(*this);
    if (cache) {
        // Opening from the cache, the lists start as soon as the vault is walked, beside the
        // restoring of the indexes.
        IndexCache::Indexes made =
            afresh ? cache->read(root, progress)
                   : cache->open(root, [&lists](const Vault* walked) { lists.start(walked); }, progress);
        vault = std::move(made.vault);
        links = std::make_shared<LinkIndex>(std::move(made.links));
        tags = std::make_shared<TagIndex>(std::move(made.tags));
        search = std::move(made.search);
        stamps = std::move(made.stamps);
        notesRead = made.notesRead;
        fromCache = made.fromCache;
        unsaved = made.unsaved;
        changedSinceKept = std::move(made.changedSinceKept);
        fromKeptChanges = made.fromKeptChanges;
    } else {
        vault = std::make_shared<Vault>(root);
        links = std::make_shared<LinkIndex>();
        tags = std::make_shared<TagIndex>();
        search = std::make_shared<SearchIndex>();
        rebuildIndexes(*vault, *links, *tags, *search, nullptr, progress);
        notesRead = vault->notes().size();
    }
    if (lists.vault() != vault.get()) lists.start(vault.get());
    tagNames = tagNamesOf(*tags);
    vaultID = PublishConfig::vaultIDFor(vault->root());
    lists.joinNames();
    if (beside) beside(*this);
    lists.joinTree();
}

void VaultSession::Loaded::update(const Loaded& base, std::vector<std::string> paths, const IndexCache* cache) {
    std::erase_if(paths, [](const std::string& path) { return path.empty() || isHidden(path); });
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    const Vault& before = *base.vault;
    std::optional<IndexUpdate> read = IndexUpdate::read(before, paths);
    if (!read) {
        build(before.root(), cache, true);
        return;
    }
    whole = false;
    touched = std::move(paths);
    IndexUpdate& reading = *read;
    const Vault::Change& change = reading.change;
    std::vector<NoteText>& changed = reading.changed;
    vaultID = base.vaultID;
    search = base.search;
    // The mention names belong to the note list: kept while it stays, made from the previous
    // ones when it changed (or afresh when first needed).
    if (!change.listChanged()) {
        mentionNames = base.mentionNames;
        nameCounts = base.nameCounts;
        spareVault = base.spareVault;
        spareVaultBehind = base.spareVaultBehind;
    }
    if (changed.empty() && !change.listChanged()) {
        vault = base.vault;
        links = base.links;
        tags = base.tags;
        tagNames = tagNamesOf(*tags);
        return;
    }
    // The full-text index locks itself: searches on the main thread see the rows before or
    // after a note's update, never half of it.
    search->update(changed, change.removed);
    if (change.listChanged()) {
        if (base.spareVault) {
            // The spare, one change of the list behind (or none, a copy made ahead): that change
            // again, then this one.
            vault = base.spareVault;
            if (base.spareVaultBehind) vault->apply(base.spareVaultBehind->change);
            vault->apply(change);
        } else {
            vault = std::make_shared<Vault>(before, change);
        }
        if (base.mentionNames)
            mentionNames = std::make_shared<const MentionScanner::NameTable>(*base.mentionNames, before, change, *vault);
        fileTree = FileTreeBuilder::update(base.fileTree, change, *vault);
        nameCounts = base.nameCounts ? std::make_shared<const NoteNames>(*base.nameCounts, before, change, *vault)
                                     : std::make_shared<const NoteNames>(vault->notes());
        noteNames = nameCounts->names();
    } else {
        vault = base.vault;
    }
    if (base.spareLinks && base.spareTags) {
        // The spare, one update behind the published indexes (or none, a copy made ahead): that
        // update again, then this one.
        links = base.spareLinks;
        tags = base.spareTags;
        if (base.spareBehind) {
            IndexParts behind = IndexParts::of(base.spareBehind->changed);
            links->update(before.notes(), base.spareBehind->changed, base.spareBehind->change.removed, std::move(behind.links));
            tags->update(base.spareBehind->changed, base.spareBehind->change.removed, std::move(behind.tags));
        }
    } else {
        links = std::make_shared<LinkIndex>(*base.links);
        tags = std::make_shared<TagIndex>(*base.tags);
    }
    // One parse of each changed note for both indexes.
    IndexParts parts = IndexParts::of(changed);
    links->update(vault->notes(), changed, change.removed, std::move(parts.links));
    tags->update(changed, change.removed, std::move(parts.tags));
    tagNames = tagNamesOf(*tags);
    changes = std::make_shared<const IndexUpdate>(std::move(reading));
}

VaultSession::VaultSession(MainExecutor& main, SerialWorker& worker, Owner& owner, CacheFolder cacheFolder)
    : main_(main), worker_(worker), owner_(owner), cacheFolder_(std::move(cacheFolder)) {}

VaultSession::~VaultSession() {
    alive_.reset();
    stopWatching();
}

void VaultSession::stopWatching() {
    if (auto incoming = takeIncomingWatcher(0)) incoming->stop();
    if (watcher_) watcher_->stop();
}

// ---- the indexes kept between runs ----

void VaultSession::keepIndexes() {
    worker_.postKept([this] {
        if (lastIndexer_) lastIndexer_->keep();
    });
}

void VaultSession::keepChanges() {
    worker_.postKept([this] {
        if (lastIndexer_) lastIndexer_->keepChanges();
    });
}

std::shared_ptr<VaultService::IndexKeeper> VaultSession::indexKeeper() const { return indexer_; }

Subscription VaultSession::observe(std::function<void(Change)> fn) { return signal_.observe(std::move(fn)); }

void VaultSession::changed(Change change) { signal_.changed(change); }

void VaultSession::discard(std::shared_ptr<void> garbage) {
    if (garbage) worker_.post([garbage = std::move(garbage)]() mutable { garbage.reset(); });
}

std::unique_ptr<VaultWatcher> VaultSession::takeIncomingWatcher(std::uint64_t generation) {
    std::lock_guard lock(handoff_.mutex);
    if (generation != 0 && handoff_.generation != generation) return nullptr;
    return std::move(handoff_.watcher);
}

// ---- opening ----

void VaultSession::startOpen(const fs::path& root, std::function<void(Loaded&)> prepare,
                             std::function<void(std::shared_ptr<Loaded>, std::optional<std::string>)> done) {
    const std::uint64_t generation = ++nextGeneration_;
    requestedGeneration_ = generation;
    openRunning_ = true;
    reloadPending_ = false;
    pendingWhole_ = false;
    pendingPaths_.clear();
    if (openingFolder_ != root) {
        openingFolder_ = root;
        changed(Change::opening);
    }
    auto progress = std::make_shared<ReadingProgress>();
    openingProgress_ = progress;
    worker_.post([main = &main_, alive = std::weak_ptr<int>(alive_), this, generation, root, prepare = std::move(prepare),
                  done = std::move(done), progress] {
        // The watcher exists before the folder is read, so no change after the reading is missed.
        // Its thread only posts; the posted closure finds out whether the session and this vault
        // are still there.
        auto watcher = std::make_unique<VaultWatcher>(
            root,
            [main, alive, this, generation](VaultWatcher::Changes changes) {
                main->post([alive, this, generation, changes = std::move(changes)]() mutable {
                    if (alive.lock()) onWatcherEvent(generation, std::move(changes.paths), changes.everything);
                });
            },
            [](const std::string& message) { std::cerr << "Welmora: " << message << "\n"; });
        {
            std::lock_guard lock(handoff_.mutex);
            if (handoff_.generation < generation) {
                std::swap(handoff_.watcher, watcher);  // an older incoming one goes below, here
                handoff_.generation = generation;
            }
        }
        watcher.reset();
        auto loaded = std::make_shared<Loaded>();
        loaded->generation = generation;
        std::optional<std::string> failure;
        std::shared_ptr<VaultIndexer> previous;
        bool keepNow = false;
        try {
            std::unique_ptr<IndexCache> cache;
            if (cacheFolder_) cache = std::make_unique<IndexCache>(cacheFolder_(root));
            loaded->build(root, cache.get(), false, prepare, progress.get());
            // A whole reading is kept at once, so that a run that ends without a clean stop still
            // leaves it for the next; so is an opening that took the changes a quick end kept
            // beside the file of notes: folded in now, they do not pile up over runs that all end
            // quickly (at logout) to be read again at every start.
            keepNow = cache && loaded->unsaved && (!loaded->fromCache || loaded->fromKeptChanges);
            // The indexer makes the vault's later readings and keeps them; the vault it replaces
            // is kept below, once.
            loaded->indexer = std::make_shared<VaultIndexer>(*loaded, std::move(cache), readingsOf(generation));
            previous = std::exchange(lastIndexer_, loaded->indexer);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        main->post([alive, this, loaded, failure, done] {
            if (!alive.lock()) return;
            if (failure) {
                if (loaded->generation != requestedGeneration_) return;
                hold();
                endOpening();
                abandonOpen(loaded);
                done(nullptr, failure);
                release();
                return;
            }
            done(loaded, std::nullopt);
            // Once this opening's work on the worker is over (its indexes kept when they must be)
            // and what it replaced here is freed, the allocator hands the memory freed meanwhile
            // back: the buffers of the reading, and those of the keeping.
            worker_.post([] { IndexCache::handBackMemory(); });
        });
        // After the reading has gone to be shown: the previous vault's indexes, when they changed
        // since they were kept, and a whole reading at once.
        // (The previous one is not kept when this reading of the same vault replaces it there.)
        if (previous && !(keepNow && previous->cacheFolder() == lastIndexer_->cacheFolder())) previous->keep();
        previous.reset();
        if (keepNow) lastIndexer_->keep();
        // The spare the vault's first change is made on, after whatever was asked meanwhile.
        if (!failure) worker_.post([indexer = std::weak_ptr<VaultIndexer>(lastIndexer_)] {
            if (auto alive = indexer.lock()) alive->prepareSpare();
        });
    });
}

std::function<void(std::shared_ptr<VaultSession::Loaded>)> VaultSession::readingsOf(std::uint64_t generation) {
    // Every reading the indexer makes is shown on the main thread, in the order made: it posts
    // each under its own lock.
    return [main = &main_, alive = std::weak_ptr<int>(alive_), this, generation](std::shared_ptr<Loaded> loaded) {
        loaded->generation = generation;
        main->post([alive, this, loaded = std::move(loaded)]() mutable {
            if (alive.lock()) owner_.reloaded(std::move(loaded));
        });
    };
}

std::optional<VaultSession::OpeningProgress> VaultSession::openingProgress() const {
    if (!openRunning_ || !openingProgress_) return std::nullopt;
    const std::size_t notes = openingProgress_->notes.load(std::memory_order_relaxed);
    if (notes == 0) return std::nullopt;
    return OpeningProgress{notes, std::min(notes, openingProgress_->indexed.load(std::memory_order_relaxed))};
}

void VaultSession::endOpening() {
    openRunning_ = false;
    openingProgress_.reset();
    if (openingFolder_) {
        openingFolder_.reset();
        changed(Change::opening);
    }
}

void VaultSession::abandonOpen(std::shared_ptr<Loaded> loaded) {
    if (auto incoming = takeIncomingWatcher(loaded->generation)) incoming->stop();
    requestedGeneration_ = publishedGeneration_;
    discard(std::move(loaded));
}

std::shared_ptr<VaultSession::Loaded> VaultSession::swapIn(Loaded& loaded) {
    auto previous = std::make_shared<Loaded>();
    previous->vault = std::exchange(vault_, loaded.vault);
    changed(Change::vault);
    if (loaded.fileTree) previous->fileTree = std::exchange(fileTree_, loaded.fileTree);
    changed(Change::fileTree);
    previous->links = std::exchange(links_, loaded.links);
    previous->tags = std::exchange(tags_, loaded.tags);
    previous->search = std::exchange(search_, loaded.search);
    previous->mentionNames = std::exchange(mentionNames_, loaded.mentionNames);
    previous->nameCounts = std::exchange(nameCounts_, loaded.nameCounts);
    return previous;
}

std::shared_ptr<VaultSession::Loaded> VaultSession::installOpened(Loaded& loaded) {
    publishedGeneration_ = loaded.generation;
    publishedSequence_ = loaded.sequence;
    // The vault's indexer, which the local server's service shares from now on.
    std::shared_ptr<VaultIndexer> replaced = std::exchange(indexer_, loaded.indexer);
    loaded.indexer.reset();
    openReading_ = {loaded.notesRead, loaded.fromCache};
    auto previous = swapIn(loaded);
    previous->indexer = std::move(replaced);
    // The new watcher; the previous one stops watching the previous folder.
    if (watcher_) watcher_->stop();
    previous->watcher = std::exchange(watcher_, takeIncomingWatcher(loaded.generation));
    return previous;
}

// ---- reloading ----

void VaultSession::onWatcherEvent(std::uint64_t generation, std::vector<std::string> paths, bool everything) {
    if (generation == publishedGeneration_ && vault_) {
        if (everything)
            reload();
        else
            refresh(paths);
    } else if (generation == requestedGeneration_) {
        // The vault being opened changed after it was read: look again once it is shown.
        pendingWhole_ = pendingWhole_ || everything;
        pendingPaths_.insert(paths.begin(), paths.end());
        reloadPending_ = true;
    }
}

void VaultSession::reload() {
    if (!vault_) return;
    pendingWhole_ = true;
    startReload();
}

void VaultSession::refresh(const std::vector<std::string>& paths) {
    if (!vault_ || paths.empty()) return;
    pendingPaths_.insert(paths.begin(), paths.end());
    startReload();
}

void VaultSession::startReload() {
    if (!vault_) return;
    if (reloadRunning_ || openRunning_) {
        reloadPending_ = true;
        return;
    }
    if (!pendingWhole_ && pendingPaths_.empty()) return;
    reloadRunning_ = true;
    reloadPending_ = false;
    const bool whole = std::exchange(pendingWhole_, false);
    std::vector<std::string> paths(pendingPaths_.begin(), pendingPaths_.end());
    pendingPaths_.clear();
    worker_.post([main = &main_, alive = std::weak_ptr<int>(alive_), this, indexer = indexer_, whole, paths = std::move(paths)]() mutable {
        std::optional<std::string> failure;
        bool temporary = false;
        try {
            // The reading goes to the main thread from the indexer, in order with the readings
            // the local server's changes make. A whole reading leaves no spare: one is made ahead.
            indexer->refresh(paths, whole);
            if (whole) indexer->prepareSpare();
        } catch (const std::exception& e) {
            failure = e.what();
            const auto* io = dynamic_cast<const IOError*>(&e);
            temporary = io && io->isTemporary();
        }
        indexer.reset();
        if (!failure) return;
        // Out of descriptors or memory, nothing was learnt of the paths: the indexes stay as they
        // were and the same reading is tried again after a moment, so that no note drops out
        // of the lists for a shortage and a change made meanwhile is not lost.
        if (temporary) std::this_thread::sleep_for(kRetryAfterShortage);
        main->post([alive, this, failure, temporary, whole, paths = temporary ? paths : std::vector<std::string>()] {
            if (!alive.lock()) return;
            reloadRunning_ = false;
            if (temporary) {
                pendingWhole_ = pendingWhole_ || whole;
                pendingPaths_.insert(paths.begin(), paths.end());
                owner_.reloadFailed("Could not read the vault's changes just now (out of file descriptors or memory); trying again");
                startReload();
                return;
            }
            owner_.reloadFailed(*failure);
        });
    });
}

bool VaultSession::acceptReload(const Loaded& loaded) {
    if (loaded.requested) reloadRunning_ = false;
    return loaded.generation == publishedGeneration_ && vault_ && loaded.sequence > publishedSequence_;
}

std::shared_ptr<VaultSession::Loaded> VaultSession::installReloaded(Loaded& loaded) {
    publishedSequence_ = loaded.sequence;
    return swapIn(loaded);
}

void VaultSession::adoptMentionNames(const Vault* vault, std::shared_ptr<const MentionScanner::NameTable> names) {
    if (!vault || vault != vault_.get() || mentionNames_) return;
    mentionNames_ = names;
    // The indexer makes the next lists from them too, while its newest set holds this vault.
    if (indexer_) indexer_->adoptMentionNames(vault, std::move(names));
}

void VaultSession::continueReloads() {
    if (reloadPending_ && !openRunning_) {
        reloadPending_ = false;
        startReload();
    }
}

}  // namespace welmora
