#pragma once
// VaultSession: the open vault of the window's model — its note list, file tree and indexes, the
// watcher that follows the folder, and the background readings that keep them current.
//
// Opening a vault reads the whole folder, or, with a cache folder, takes the indexes kept there by
// an earlier run and reads only the notes whose files changed since (IndexCache). After that, a
// save, a note operation or a change the watcher reports updates only the paths it touched
// (`refresh`): the touched notes are read again and the indexes updated for them, with the same
// outcome as reading the whole folder again (a folder that came, went or moved stands for the
// notes below it). A reload that cannot know its paths (events lost) or that touches much of the
// vault reads the whole folder (`reload`).
//
// Threading: every member runs on the main thread. Readings run on the model's worker (or, for
// the local server's changes, on the thread that made them), build new objects beside the
// published ones (the published vault and indexes are never changed while the main thread may
// read them; the full-text index, which locks itself, is updated in place) and are published in
// one main-thread step by the owner (`installOpened`, `installReloaded`). Everything posted holds
// a liveness token.
//
// The readings (VaultReading) after the opening are made by the vault's VaultIndexer, which the
// session makes with each opening and owns; the local server's vault service shares it: the
// window's note operations and the agents' changes made through the service are brought into
// the same indexes, so the vault is read and held once. The indexer hands every reading it makes
// to the session, which shows them on the main thread in the order made (`reloaded`), whether
// the session asked for them or a change of the service made them. The indexer keeps a spare of
// the link and tag indexes and of the note list, one update behind, to make the next update on
// rather than a copy (see vault_indexer.hpp).
//
// With a cache folder, the indexer also holds each note's stamp as read and keeps its indexes
// there: right after a whole reading, and, when they changed since, when another vault is opened
// and when the owner asks (keepIndexes, as the application ends).
#include "app/model/file_tree.hpp"
#include "app/model/main_executor.hpp"
#include "app/model/serial_worker.hpp"
#include "app/model/subscription.hpp"
#include "app/model/vault_reading.hpp"
#include "kit/vault/index_rebuild.hpp"
#include "kit/vault/mention_scanner.hpp"
#include "server/vault_service.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace welmora {

class Vault;
class LinkIndex;
class TagIndex;
class SearchIndex;
class VaultWatcher;
class VaultIndexer;

class VaultSession {
public:
    // What changed: the vault (its notes or indexes), its file tree, the folder being opened.
    enum class Change { vault, fileTree, opening };

    // A reading of the vault made on the worker: the whole folder (an open or a full reload)
    // or an update of some paths. Handed to the main thread whole.
    using Loaded = VaultReading;

    // What the session tells its owner, and asks of it, about its readings.
    class Owner {
    public:
        // A reading came back, a reload's or one a change of the local server made (to be shown
        // with installReloaded, or dropped when acceptReload refuses it), or why a reload failed.
        virtual void reloaded(std::shared_ptr<Loaded> loaded) = 0;
        virtual void reloadFailed(std::string failure) = 0;

    protected:
        ~Owner() = default;
    };

    // The folder where the indexes of the vault at a root are kept between runs; none: every open
    // reads the whole vault.
    using CacheFolder = std::function<std::filesystem::path(const std::filesystem::path& root)>;

    VaultSession(MainExecutor& main, SerialWorker& worker, Owner& owner, CacheFolder cacheFolder = nullptr);
    ~VaultSession();
    VaultSession(const VaultSession&) = delete;
    VaultSession& operator=(const VaultSession&) = delete;

    // Calls `fn` after each change, once the owner's operation under way ends (see hold).
    Subscription observe(std::function<void(Change)> fn);
    // The owner's operations: the changes made meanwhile are delivered when the outermost ends.
    void hold() { signal_.hold(); }
    void release() { signal_.release(); }

    // ---- state ----
    const std::shared_ptr<Vault>& vault() const { return vault_; }
    const std::vector<FileNode>& fileTree() const { return fileTree_ ? *fileTree_ : noNodes_; }
    const std::shared_ptr<LinkIndex>& links() const { return links_; }
    const std::shared_ptr<TagIndex>& tags() const { return tags_; }
    const std::shared_ptr<SearchIndex>& search() const { return search_; }
    // The names of the vault's notes for the search for mentions; nothing until first made.
    const std::shared_ptr<const MentionScanner::NameTable>& mentionNames() const { return mentionNames_; }
    // What makes the vault's readings, for the local server's service to share; none before a
    // vault is shown.
    std::shared_ptr<VaultService::IndexKeeper> indexKeeper() const;
    // Keeps `names`, made elsewhere for `vault`, while that vault is the one on show and has none.
    void adoptMentionNames(const Vault* vault, std::shared_ptr<const MentionScanner::NameTable> names);
    bool isLoading() const { return openRunning_ || reloadRunning_; }
    const std::optional<std::filesystem::path>& openingFolder() const { return openingFolder_; }
    // How far the reading of the folder being opened has come, when it reads its notes: the
    // notes it reads and those it has indexed (a reading from the indexes kept between runs, or
    // one not yet past the walk of the folder, has none).
    struct OpeningProgress {
        std::size_t notes = 0;
        std::size_t indexed = 0;
    };
    std::optional<OpeningProgress> openingProgress() const;
    bool reloadPending() const { return reloadPending_; }
    // How the vault on show was read when it was opened.
    struct Reading {
        std::size_t notesRead = 0;  // notes read from their files
        bool fromCache = false;     // the others' indexes were those kept in the cache folder
    };
    const Reading& openReading() const { return openReading_; }

    // ---- opening ----
    // Reads `root` in the background with a new watcher; `prepare` adds to the reading on the
    // worker. `done` runs on the main thread with the reading (to be shown with installOpened,
    // or dropped when `isRequested` says a newer open replaced it), or with nothing when the
    // reading failed; a failure of an open that a newer one replaced is not reported.
    void startOpen(const std::filesystem::path& root, std::function<void(Loaded&)> prepare,
                   std::function<void(std::shared_ptr<Loaded>, std::optional<std::string>)> done);
    bool isRequested(const Loaded& loaded) const { return loaded.generation == requestedGeneration_; }
    // The open's reading has come back (shown or not): the folder is no longer being opened.
    void endOpening();
    // The open will not be shown: its watcher stops and the vault on show stays.
    void abandonOpen(std::shared_ptr<Loaded> loaded);
    // Shows an open's reading, replacing the vault, tree, indexes and watcher; answers what they
    // replace, to be discarded.
    std::shared_ptr<Loaded> installOpened(Loaded& loaded);

    // ---- reloading ----
    // Reads the whole folder again, in the background. While a reading runs, requests wait and
    // are made together after it.
    void reload();
    // Brings the given root-relative paths up to date, in the background, likewise.
    void refresh(const std::vector<std::string>& paths);
    // Whether a reading the indexer made is to be shown: it belongs to the vault on show and is
    // newer than the reading shown. One the session asked for ends its reload either way.
    bool acceptReload(const Loaded& loaded);
    // Shows a reload's reading; answers what it replaces, to be discarded (discardReplaced).
    std::shared_ptr<Loaded> installReloaded(Loaded& loaded);
    // Lets go of what showing a reading replaced: its note list and indexes here, at once, handed
    // back to the indexer (they are most often the spare its next change is made on, and handing
    // them back frees nothing here); the rest, and whatever of them the indexer no longer wants,
    // is freed on the worker.
    void discardReplaced(std::shared_ptr<Loaded> replaced);
    // Starts the requests that waited for the reading just finished.
    void continueReloads();

    // Hands what is let go of to the worker, so freeing large indexes never stalls the main thread.
    void discard(std::shared_ptr<void> garbage);
    // Stops the watchers; no change is reported afterwards.
    void stopWatching();
    // Keeps the vault's indexes in its cache folder, on the worker, when they changed since they
    // were last kept; the job is kept when the worker stops (it then runs on the stopping thread).
    void keepIndexes();
    // The same for an end that cannot wait for the whole to be written (a termination request):
    // where the cache's file of notes still holds for the notes left alone, only the notes that
    // changed since it was written are named beside it, to be read again at the next opening
    // (IndexCache::saveChanges); else the whole is kept. keepIndexes then has nothing left to do
    // unless something changes meanwhile.
    void keepChanges();

private:
    // What an indexer of the opening `generation` tells its readings to: the main thread, where
    // the owner is told of each (`reloaded`).
    std::function<void(std::shared_ptr<Loaded>)> readingsOf(std::uint64_t generation);
    void startReload();
    void onWatcherEvent(std::uint64_t generation, std::vector<std::string> paths, bool everything);
    void changed(Change change);
    std::shared_ptr<Loaded> swapIn(Loaded& loaded);
    // The opening's work on the worker, in order: the watcher, made before the folder is read
    // and handed over; the reading of the folder and the indexer made over it, handed over with
    // the watcher (answers whether the reading is to be kept at once, and in `previous` the
    // indexer it replaces as the worker's; throws when the reading fails); then, once the
    // reading went to be shown, the keeping of both and the spare made ahead.
    void watchOpening(std::uint64_t generation, const std::filesystem::path& root, const std::weak_ptr<int>& alive);
    bool readOpening(Loaded& loaded, const std::filesystem::path& root, const std::function<void(Loaded&)>& prepare,
                     ReadingProgress& progress, std::shared_ptr<VaultIndexer>& previous);
    void keepAfterOpening(std::shared_ptr<VaultIndexer> previous, bool keepNow);
    // What the opening of `generation` handed over, taken by the main thread (0: whatever there is).
    struct Incoming {
        std::unique_ptr<VaultWatcher> watcher;
        std::shared_ptr<VaultIndexer> indexer;
    };
    Incoming takeIncoming(std::uint64_t generation);

    MainExecutor& main_;
    SerialWorker& worker_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    Owner& owner_;
    HeldSignal<Change> signal_;
    CacheFolder cacheFolder_;
    // The worker's own: the indexer of the vault it opened last, whose indexes it keeps.
    std::shared_ptr<VaultIndexer> lastIndexer_;
    Reading openReading_;

    std::shared_ptr<Vault> vault_;
    FileTree fileTree_;
    static inline const std::vector<FileNode> noNodes_{};
    std::shared_ptr<LinkIndex> links_;
    std::shared_ptr<TagIndex> tags_;
    std::shared_ptr<SearchIndex> search_;
    std::shared_ptr<const MentionScanner::NameTable> mentionNames_;
    std::shared_ptr<const NoteNames> nameCounts_;
    std::unique_ptr<VaultWatcher> watcher_;
    // The indexer of the vault on show, and the number of the reading shown.
    std::shared_ptr<VaultIndexer> indexer_;
    std::uint64_t publishedSequence_ = 0;

    // Each open takes a new generation; readings and watcher events of an older one are dropped.
    std::uint64_t nextGeneration_ = 0;
    std::uint64_t requestedGeneration_ = 0;
    std::uint64_t publishedGeneration_ = 0;
    bool openRunning_ = false;
    std::optional<std::filesystem::path> openingFolder_;
    // What the open under way counts as it reads (shared with its job on the worker).
    std::shared_ptr<ReadingProgress> openingProgress_;
    bool reloadRunning_ = false;
    bool reloadPending_ = false;
    // What the waiting requests ask for: the whole folder, or these paths.
    bool pendingWhole_ = false;
    std::set<std::string> pendingPaths_;
    // The watcher and the indexer of the folder being opened: made on the worker (setting up the
    // watches walks the whole folder; the indexer is made over the reading), taken over by the
    // main thread when the vault is shown.
    struct OpeningHandoff {
        std::mutex mutex;
        std::uint64_t generation = 0;
        std::unique_ptr<VaultWatcher> watcher;
        std::shared_ptr<VaultIndexer> indexer;
    };
    OpeningHandoff handoff_;
};

}  // namespace welmora
