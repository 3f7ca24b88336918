#pragma once
// VaultIndexer: the open vault's note list and indexes, with the lists the window makes from them
// (file tree, note names, the names the search for mentions compares), one set at a time. It is
// the one copy of the vault's indexes in the window's process: the model shows its sets, and the
// local server's vault service reads them and has them brought up to date after each of its own
// changes (VaultService::IndexKeeper), so neither reads nor keeps a copy of its own.
//
// Each set is made for the paths a change touched, beside the set it replaces, and never changes
// afterwards (but the full-text index, which locks itself and is brought up to date in place). Its
// link and tag indexes and its note list are lent to their readers (the session, the services, a
// search) and made on the spare, those of an earlier set one update behind, once every reader
// has handed them back (SpareIndexes says who may touch them, and when); else on a copy. The
// session has the spare made ahead, once a vault is shown (prepareSpare).
//
// The session makes an indexer with each opening and owns it; the indexer knows nothing of the
// session: it takes the opening's reading and tells each reading it makes to `Made`.
//
// Threading: any thread may call it. Sets are made one at a time, under `making_`, by whoever
// asks: the model's worker for the model's reloads, a service's caller for the service's change.
// The newest set is read under a lock of its own held only to copy pointers, so no reader waits
// for a set being made. Every set made is told, in the order made and under `making_`, to the
// followers (the services reading it) and to `Made` (the session, which hands it to the main
// thread).
#include "app/model/spare_indexes.hpp"
#include "app/model/vault_reading.hpp"
#include "server/vault_service.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace welmora {

class IndexCache;

class VaultIndexer final : public VaultService::IndexKeeper {
public:
    using Loaded = VaultReading;
    // Hears of every reading made after the first: its objects (leases of them; the spares taken
    // out), its number (`sequence`), and whether the session asked for it (`requested`). Called
    // under `making_`: it must neither block on the indexer nor call into it.
    using Made = std::function<void(std::shared_ptr<Loaded>)>;

    // Takes a whole reading of the vault (Loaded::build, whose stamps it takes over) as its
    // first set: its note list and link and tag indexes, which nothing else may hold, are lent
    // from now on (`opened` holds leases of them). With `cache`, its indexes are kept there
    // (keep) and whole readings are made in its folder.
    VaultIndexer(Loaded& opened, std::unique_ptr<IndexCache> cache, Made made);
    ~VaultIndexer();
    VaultIndexer(const VaultIndexer&) = delete;
    VaultIndexer& operator=(const VaultIndexer&) = delete;

    // ---- VaultService::IndexKeeper ----
    std::pair<std::uint64_t, IndexSet> follow(Follower follower) override;
    void unfollow(std::uint64_t number) override;
    // A set made for a service's change; nothing is made when nothing changed.
    void update(const std::vector<std::string>& relativePaths) override;
    void rebuild() override;

    // The session's own reloads: `paths` brought up to date, or the vault read whole afresh
    // (`whole`). The reading is told to `Made` as requested, even when nothing changed. Throws
    // when it fails: nothing was made; unless the failure was a temporary one, the full-text
    // index may have taken part of it, and nothing is kept in the cache folder from then on.
    void refresh(std::vector<std::string> paths, bool whole);

    // The newest set.
    IndexSet indexes() const;
    // Keeps `names`, made elsewhere for `vault`, with the newest set while that set holds that
    // very vault and has none.
    void adoptMentionNames(const Vault* vault, std::shared_ptr<const MentionScanner::NameTable> names);

    // Makes the spare ahead of the first update, as a copy of the newest set's indexes and note
    // list (when there is none): the first change then costs what the next do, and what it holds
    // does not grow when the vault first changes.
    void prepareSpare();
    // A reader's hand-back of a set it no longer shows (SpareIndexes::handBack): answers whether
    // anything it handed back waits to be freed by freeReturned, which the caller then has run
    // where freeing costs it nothing.
    bool handBack(std::shared_ptr<Vault> vault, std::shared_ptr<LinkIndex> links, std::shared_ptr<TagIndex> tags);
    void freeReturned();

    // Keeps the newest set in the cache folder when it changed since it was last kept.
    void keep();
    // The same for an end that cannot wait for the whole to be written (a termination request):
    // where the cache's file of notes still holds for the notes left alone, only the notes changed
    // since it was written are named beside it, to be read again at the next opening
    // (IndexCache::saveChanges); else the whole is kept.
    void keepChanges();
    // The cache folder, when there is one.
    std::optional<std::filesystem::path> cacheFolder() const;

private:
    // What the newest set holds, as the next update starts from it.
    struct Latest;
    std::shared_ptr<const Latest> latest() const;
    // Makes a set; its phases, in order, all under `making_`:
    void make(std::vector<std::string> paths, bool whole, bool requested);
    // - the reading the update starts from: the newest set, with the spares it may write;
    std::unique_ptr<Loaded> startFrom(const Latest& latest, bool whole);
    // - the reading made (`base` brought up to date, or the vault read whole); a failure that
    //   was not for want of descriptors or memory forgets the cache;
    std::shared_ptr<Loaded> read(const Loaded& base, std::vector<std::string> paths, bool whole);
    // - when nothing changed, the spares it took put back; else what changed recorded (stamps,
    //   what the cache no longer holds, the next spares), answering whether the reading is to
    //   be kept at once;
    void putBack(Loaded& base);
    bool recordWhole(Loaded& loaded);
    void recordUpdate(const Loaded& base, Loaded& loaded);
    // - the new set lent to its readers and made the newest;
    std::shared_ptr<const Latest> publish(Loaded& base, Loaded& loaded, const Latest& previous);
    // - and the reading told: stripped of the spares, to the followers and to `Made`.
    void tell(std::shared_ptr<Loaded> loaded, const Latest& latest, bool changed, bool requested);
    // An update does not wait longer than this for a spare still held: what holds it (the main
    // thread that has not shown the newer set yet, a search for mentions scanning a note) mostly
    // lets go within milliseconds, where a copy costs seconds on a large vault.
    static constexpr std::chrono::milliseconds kSpareWait{300};
    void save();

    const std::uint64_t generation_;  // the session's number of the opening
    Made made_;

    mutable std::mutex latestMutex_;
    std::shared_ptr<const Latest> latest_;

    // Held by every making of a set, and by keeping, for their whole length. Everything below is
    // touched only under it.
    mutable std::mutex making_;
    std::uint64_t sequence_ = 0;
    std::map<std::uint64_t, Follower> followers_;
    std::uint64_t nextFollower_ = 0;
    // What each set lends, and the spares it wants back. The readers' hand-backs (handBack,
    // freeReturned) reach it without `making_`: it has a lock of its own.
    SpareIndexes spares_;
    // Where the indexes are kept between runs, each note's stamp as read for them, and whether
    // they changed since they were last kept.
    std::unique_ptr<IndexCache> cache_;
    FileStamps stamps_;
    bool unsaved_ = false;
    // Whether the cache's file of notes describes the newest set but for the notes
    // `changedSinceKept_` names: it was written for an earlier set, or the opening read it.
    bool fileOfNotesHolds_ = false;
    std::set<std::string> changedSinceKept_;
};

}  // namespace welmora
