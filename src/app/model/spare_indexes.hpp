#pragma once
// SpareIndexes: how a set's note list, link index and tag index go out to their readers and come
// back to the vault's indexer, which makes the next change on those a change replaced (its spare)
// rather than on copies (a copy of both indexes costs a hundred times the update of one note).
//
// Who may touch a lent object, and when:
// - The indexer lends each object of a set it makes (`lend`). What it hands out is a lease: a
//   shared_ptr that readers copy and only read.
// - A reader reads the object while it holds a lease. A weak_ptr made from a lease takes the
//   object up again only while some lease is held: once the last one goes, nothing reaches the
//   object through it any more.
// - When the last lease goes, the object comes back here, on the thread that let go of it, and is
//   the indexer's alone from then on.
// - The indexer names what a change replaced as the spare it wants back (`expectIndexes`,
//   `expectVault`, while it still holds leases of them) and takes a spare (`takeIndexes`,
//   `takeVault`) only once it came back, or when it was its own all along (`keepIndexes`,
//   `keepVault`). What it took it may write: no reader holds it and none can take it up again.
// - What comes back unwanted (a spare that a newer one replaced, or that a whole reading made
//   useless) is freed where it came back, except while a holder hands leases back through
//   `handBack`: then it waits here until `freeReturned`, so that the main thread, which hands back
//   the sets it showed, never frees an index.
//
// Threading: leases may go on any thread. The indexer's calls (all but `handBack`) come one at a
// time, under its making lock; one mutex of the hand-off's own guards what it holds, and the
// indexer waits on a condition for a spare to come back. Nothing here calls out while it holds
// that mutex, so it comes after every other lock.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace welmora {

class Vault;
class LinkIndex;
class TagIndex;
struct IndexUpdate;

class SpareIndexes {
public:
    SpareIndexes();
    // Frees the spares held here; a lease still out frees its object where it goes.
    ~SpareIndexes();
    SpareIndexes(const SpareIndexes&) = delete;
    SpareIndexes& operator=(const SpareIndexes&) = delete;

    // A lease of `owned`, which nothing else may hold: every reader of the set copies it.
    std::shared_ptr<Vault> lend(std::shared_ptr<Vault> owned);
    std::shared_ptr<LinkIndex> lend(std::shared_ptr<LinkIndex> owned);
    std::shared_ptr<TagIndex> lend(std::shared_ptr<TagIndex> owned);

    // The spare link and tag indexes: the update that brings them up to the newest set (none when
    // they already stand as it does).
    struct Indexes {
        std::shared_ptr<LinkIndex> links;
        std::shared_ptr<TagIndex> tags;
        std::shared_ptr<const IndexUpdate> behind;
    };
    // The spare note list, one change of the list behind the newest (none: as the newest).
    struct NoteList {
        std::shared_ptr<Vault> vault;
        std::shared_ptr<const IndexUpdate> behind;
    };

    // Wants back, as the spare, the objects of these leases (of this hand-off, and held by the
    // caller meanwhile), `behind` the newest set by that update; the spare they replace goes.
    void expectIndexes(const std::shared_ptr<LinkIndex>& links, const std::shared_ptr<TagIndex>& tags,
                       std::shared_ptr<const IndexUpdate> behind);
    void expectVault(const std::shared_ptr<Vault>& vault, std::shared_ptr<const IndexUpdate> behind);
    // Keeps objects the indexer holds alone (a spare taken and not used, a copy made ahead) as
    // the spare; the spare they replace goes.
    void keepIndexes(Indexes spare);
    void keepVault(NoteList spare);
    // Whether there is a spare, back or still out.
    bool hasIndexes() const;
    bool hasVault() const;
    // The spare once it is back, waiting for it until `deadline`; nothing when it is not back by
    // then (it stays wanted) or there is none. What is taken is the caller's alone.
    std::optional<Indexes> takeIndexes(std::chrono::steady_clock::time_point deadline);
    std::optional<NoteList> takeVault(std::chrono::steady_clock::time_point deadline);
    // No spare any more: those held here are freed, those out are no longer wanted.
    void clear();

    // Lets go of these leases; what of them comes back unwanted, or comes back unwanted from
    // another thread meanwhile, waits here to be freed by freeReturned. Answers whether anything
    // waits. Any thread may call it.
    bool handBack(std::shared_ptr<Vault> vault, std::shared_ptr<LinkIndex> links, std::shared_ptr<TagIndex> tags);
    // Frees what came back unwanted during handBack.
    void freeReturned();

private:
    struct State;
    template <typename T>
    struct Return;
    template <typename T>
    std::shared_ptr<T> lendOne(std::shared_ptr<T> owned);
    template <typename T>
    std::uint64_t loanOf(const std::shared_ptr<T>& lease) const;

    std::shared_ptr<State> state_;
};

}  // namespace welmora
