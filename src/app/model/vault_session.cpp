#include "app/model/vault_session.hpp"

#include "app/model/vault_indexer.hpp"

#include "kit/support/error.hpp"
#include "kit/vault/index_cache.hpp"
#include "kit/vault/vault.hpp"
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

}  // namespace

VaultSession::VaultSession(MainExecutor& main, SerialWorker& worker, Owner& owner, CacheFolder cacheFolder)
    : main_(main), worker_(worker), owner_(owner), cacheFolder_(std::move(cacheFolder)) {}

VaultSession::~VaultSession() {
    alive_.reset();
    stopWatching();
}

void VaultSession::stopWatching() {
    if (Incoming incoming = takeIncoming(0); incoming.watcher) incoming.watcher->stop();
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

VaultSession::Incoming VaultSession::takeIncoming(std::uint64_t generation) {
    std::lock_guard lock(handoff_.mutex);
    if (generation != 0 && handoff_.generation != generation) return {};
    return {std::move(handoff_.watcher), std::move(handoff_.indexer)};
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
        watchOpening(generation, root, alive);
        auto loaded = std::make_shared<Loaded>();
        loaded->generation = generation;
        std::optional<std::string> failure;
        std::shared_ptr<VaultIndexer> previous;
        bool keepNow = false;
        try {
            keepNow = readOpening(*loaded, root, prepare, *progress, previous);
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
        if (!failure) keepAfterOpening(std::move(previous), keepNow);
    });
}

void VaultSession::watchOpening(std::uint64_t generation, const fs::path& root, const std::weak_ptr<int>& alive) {
    // The watcher exists before the folder is read, so no change after the reading is missed.
    // Its thread only posts; the posted closure finds out whether the session and this vault
    // are still there.
    auto watcher = std::make_unique<VaultWatcher>(
        root,
        [main = &main_, alive, this, generation](VaultWatcher::Changes changes) {
            main->post([alive, this, generation, changes = std::move(changes)]() mutable {
                if (alive.lock()) onWatcherEvent(generation, std::move(changes.paths), changes.everything);
            });
        },
        [](const std::string& message) { std::cerr << "Welmora: " << message << "\n"; });
    std::shared_ptr<VaultIndexer> older;
    {
        std::lock_guard lock(handoff_.mutex);
        if (handoff_.generation < generation) {
            std::swap(handoff_.watcher, watcher);  // an older incoming one goes below, here,
            older = std::move(handoff_.indexer);    // with its indexer
            handoff_.generation = generation;
        }
    }
    watcher.reset();
}

bool VaultSession::readOpening(Loaded& loaded, const fs::path& root, const std::function<void(Loaded&)>& prepare,
                               ReadingProgress& progress, std::shared_ptr<VaultIndexer>& previous) {
    std::unique_ptr<IndexCache> cache;
    if (cacheFolder_) cache = std::make_unique<IndexCache>(cacheFolder_(root));
    loaded.build(root, cache.get(), false, prepare, &progress);
    // A whole reading is kept at once, so that a run that ends without a clean stop still leaves
    // it for the next; so is an opening that took the changes a quick end kept beside the file of
    // notes: folded in now, they do not pile up over runs that all end quickly (at logout) to be
    // read again at every start.
    const bool keepNow = cache && loaded.unsaved && (!loaded.fromCache || loaded.fromKeptChanges);
    // The indexer makes the vault's later readings and keeps them; it goes to the main thread with
    // the watcher. The one it replaces as the worker's is kept below, once.
    auto indexer = std::make_shared<VaultIndexer>(loaded, std::move(cache), readingsOf(loaded.generation));
    {
        std::lock_guard lock(handoff_.mutex);
        if (handoff_.generation == loaded.generation) handoff_.indexer = indexer;
    }
    previous = std::exchange(lastIndexer_, std::move(indexer));
    return keepNow;
}

void VaultSession::keepAfterOpening(std::shared_ptr<VaultIndexer> previous, bool keepNow) {
    // After the reading has gone to be shown: the previous vault's indexes, when they changed
    // since they were kept, and a whole reading at once.
    // (The previous one is not kept when this reading of the same vault replaces it there.)
    if (previous && !(keepNow && previous->cacheFolder() == lastIndexer_->cacheFolder())) previous->keep();
    previous.reset();
    if (keepNow) lastIndexer_->keep();
    // The spare the vault's first change is made on, after whatever was asked meanwhile.
    worker_.post([indexer = std::weak_ptr<VaultIndexer>(lastIndexer_)] {
        if (auto alive = indexer.lock()) alive->prepareSpare();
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
    Incoming incoming = takeIncoming(loaded->generation);
    if (incoming.watcher) incoming.watcher->stop();
    requestedGeneration_ = publishedGeneration_;
    discard(std::move(incoming.indexer));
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
    Incoming incoming = takeIncoming(loaded.generation);
    // The vault's indexer, which the local server's service shares from now on; the one it
    // replaces is freed on the worker.
    discard(std::exchange(indexer_, std::move(incoming.indexer)));
    openReading_ = {loaded.notesRead, loaded.fromCache};
    auto previous = swapIn(loaded);
    // The new watcher; the previous one stops watching the previous folder.
    if (watcher_) watcher_->stop();
    previous->watcher = std::exchange(watcher_, std::move(incoming.watcher));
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

void VaultSession::discardReplaced(std::shared_ptr<Loaded> replaced) {
    if (!replaced) return;
    // Handed back here rather than on the worker: there they would wait behind whatever it has
    // queued by now (a note operation's refresh), which would then find its spare still held.
    const bool waiting =
        indexer_ && indexer_->handBack(std::move(replaced->vault), std::move(replaced->links), std::move(replaced->tags));
    worker_.post([replaced = std::move(replaced), indexer = waiting ? indexer_ : nullptr]() mutable {
        replaced.reset();
        if (indexer) indexer->freeReturned();
    });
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
