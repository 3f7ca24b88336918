#include "app/model/spare_indexes.hpp"

#include "kit/vault/index_update.hpp"
#include "kit/vault/link_index.hpp"
#include "kit/vault/tag_index.hpp"
#include "kit/vault/vault.hpp"

#include <condition_variable>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace welmora {

struct SpareIndexes::State {
    // One kind of spare: the lease waited for, or the object once back (or the indexer's own).
    template <typename T>
    struct Wanted {
        std::uint64_t loan = 0;  // 0: none out
        std::shared_ptr<T> back;
        bool any() const { return loan != 0 || back; }
    };

    std::mutex mutex;
    std::condition_variable cameBack;
    std::uint64_t lastLoan = 0;
    Wanted<LinkIndex> links;
    Wanted<TagIndex> tags;
    std::shared_ptr<const IndexUpdate> indexesBehind;
    Wanted<Vault> vault;
    std::shared_ptr<const IndexUpdate> vaultBehind;
    // How many hand-backs are under way, and what came back unwanted meanwhile.
    int handingBack = 0;
    std::vector<std::shared_ptr<void>> unwanted;

    Wanted<LinkIndex>& wanted(LinkIndex*) { return links; }
    Wanted<TagIndex>& wanted(TagIndex*) { return tags; }
    Wanted<Vault>& wanted(Vault*) { return vault; }

    // An object whose last lease of loan `loan` went: kept as the spare when it is the one
    // wanted, kept to be freed later during a hand-back, else answered for the caller to free.
    template <typename T>
    std::shared_ptr<T> comeBack(std::uint64_t loan, std::shared_ptr<T> object) {
        std::lock_guard lock(mutex);
        Wanted<T>& slot = wanted(static_cast<T*>(nullptr));
        if (slot.loan == loan) {
            slot.loan = 0;
            slot.back = std::move(object);
            cameBack.notify_all();
            return nullptr;
        }
        if (handingBack > 0) {
            try {
                unwanted.push_back(object);
                object.reset();
            } catch (const std::bad_alloc&) {
                // Freed where it came back, then.
            }
        }
        return object;
    }
};

// The deleter of a lease: owns the object while it is out, and hands it back when the last lease
// goes. What is not wanted is freed here, after the hand-off's mutex is let go of.
template <typename T>
struct SpareIndexes::Return {
    std::shared_ptr<T> object;
    std::weak_ptr<State> state;
    std::uint64_t loan = 0;

    void operator()(T*) noexcept {
        std::shared_ptr<T> leftover = std::move(object);
        if (std::shared_ptr<State> owner = state.lock()) leftover = owner->comeBack(loan, std::move(leftover));
    }
};

SpareIndexes::SpareIndexes() : state_(std::make_shared<State>()) {}

SpareIndexes::~SpareIndexes() = default;

template <typename T>
std::shared_ptr<T> SpareIndexes::lendOne(std::shared_ptr<T> owned) {
    if (!owned) return nullptr;
    T* object = owned.get();
    std::uint64_t loan = 0;
    {
        std::lock_guard lock(state_->mutex);
        loan = ++state_->lastLoan;
    }
    return std::shared_ptr<T>(object, Return<T>{std::move(owned), state_, loan});
}

std::shared_ptr<Vault> SpareIndexes::lend(std::shared_ptr<Vault> owned) { return lendOne(std::move(owned)); }
std::shared_ptr<LinkIndex> SpareIndexes::lend(std::shared_ptr<LinkIndex> owned) { return lendOne(std::move(owned)); }
std::shared_ptr<TagIndex> SpareIndexes::lend(std::shared_ptr<TagIndex> owned) { return lendOne(std::move(owned)); }

// The number of the loan `lease` is of, when this hand-off lent it; else 0.
template <typename T>
std::uint64_t SpareIndexes::loanOf(const std::shared_ptr<T>& lease) const {
    const Return<T>* giver = std::get_deleter<Return<T>>(lease);
    if (!giver || giver->state.owner_before(state_) || state_.owner_before(giver->state)) return 0;
    return giver->loan;
}

void SpareIndexes::expectIndexes(const std::shared_ptr<LinkIndex>& links, const std::shared_ptr<TagIndex>& tags,
                                 std::shared_ptr<const IndexUpdate> behind) {
    const std::uint64_t linksLoan = loanOf(links);
    const std::uint64_t tagsLoan = loanOf(tags);
    Indexes replaced;
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    replaced = {std::move(s.links.back), std::move(s.tags.back), std::move(s.indexesBehind)};
    s.links = {};
    s.tags = {};
    if (linksLoan != 0 && tagsLoan != 0) {
        s.links.loan = linksLoan;
        s.tags.loan = tagsLoan;
        s.indexesBehind = std::move(behind);
    }
    // (`replaced` goes after the lock: declared before it.)
}

void SpareIndexes::expectVault(const std::shared_ptr<Vault>& vault, std::shared_ptr<const IndexUpdate> behind) {
    const std::uint64_t loan = loanOf(vault);
    NoteList replaced;
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    replaced = {std::move(s.vault.back), std::move(s.vaultBehind)};
    s.vault = {};
    if (loan != 0) {
        s.vault.loan = loan;
        s.vaultBehind = std::move(behind);
    }
}

void SpareIndexes::keepIndexes(Indexes spare) {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    std::swap(s.links.back, spare.links);
    std::swap(s.tags.back, spare.tags);
    std::swap(s.indexesBehind, spare.behind);
    s.links.loan = 0;
    s.tags.loan = 0;
    // `spare`, now what was replaced, goes after the lock: declared before it.
}

void SpareIndexes::keepVault(NoteList spare) {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    std::swap(s.vault.back, spare.vault);
    std::swap(s.vaultBehind, spare.behind);
    s.vault.loan = 0;
}

bool SpareIndexes::hasIndexes() const {
    std::lock_guard lock(state_->mutex);
    return state_->links.any() && state_->tags.any();
}

bool SpareIndexes::hasVault() const {
    std::lock_guard lock(state_->mutex);
    return state_->vault.any();
}

std::optional<SpareIndexes::Indexes> SpareIndexes::takeIndexes(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mutex);
    State& s = *state_;
    s.cameBack.wait_until(lock, deadline, [&] { return s.links.loan == 0 && s.tags.loan == 0; });
    if (s.links.loan != 0 || s.tags.loan != 0 || !s.links.back || !s.tags.back) return std::nullopt;
    Indexes taken{std::move(s.links.back), std::move(s.tags.back), std::move(s.indexesBehind)};
    s.links = {};
    s.tags = {};
    return taken;
}

std::optional<SpareIndexes::NoteList> SpareIndexes::takeVault(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mutex);
    State& s = *state_;
    s.cameBack.wait_until(lock, deadline, [&] { return s.vault.loan == 0; });
    if (s.vault.loan != 0 || !s.vault.back) return std::nullopt;
    NoteList taken{std::move(s.vault.back), std::move(s.vaultBehind)};
    s.vault = {};
    return taken;
}

void SpareIndexes::clear() {
    Indexes indexes;
    NoteList vault;
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    indexes = {std::move(s.links.back), std::move(s.tags.back), std::move(s.indexesBehind)};
    vault = {std::move(s.vault.back), std::move(s.vaultBehind)};
    s.links = {};
    s.tags = {};
    s.vault = {};
}

bool SpareIndexes::handBack(std::shared_ptr<Vault> vault, std::shared_ptr<LinkIndex> links, std::shared_ptr<TagIndex> tags) {
    {
        std::lock_guard lock(state_->mutex);
        ++state_->handingBack;
    }
    vault.reset();
    links.reset();
    tags.reset();
    std::lock_guard lock(state_->mutex);
    --state_->handingBack;
    return !state_->unwanted.empty();
}

void SpareIndexes::freeReturned() {
    std::vector<std::shared_ptr<void>> freed;
    std::lock_guard lock(state_->mutex);
    std::swap(freed, state_->unwanted);
}

}  // namespace welmora
