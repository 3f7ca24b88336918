#pragma once
// Observers of a model: callbacks registered under a number, each held by an RAII subscription
// that removes it again. Main thread only.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace welmora {

// Keeps one observer registered while it lives; moving hands the registration on. Outliving the
// observed object is harmless.
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    ~Subscription() { cancel(); }
    Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            cancel();
            cancel_ = std::exchange(other.cancel_, nullptr);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    void cancel() {
        if (auto fn = std::exchange(cancel_, nullptr)) fn();
    }

private:
    std::function<void()> cancel_;
};

template <typename Event>
class ObserverList {
public:
    ObserverList() : entries_(std::make_shared<Entries>()) {}

    Subscription add(std::function<void(Event)> fn) {
        std::uint64_t id = entries_->next++;
        entries_->fns.emplace(id, std::move(fn));
        return Subscription([weak = std::weak_ptr<Entries>(entries_), id] {
            if (auto entries = weak.lock()) entries->fns.erase(id);
        });
    }

    // Calls every observer registered now; one removed by an earlier call in the same round is
    // skipped.
    void notify(Event event) const {
        std::vector<std::uint64_t> ids;
        ids.reserve(entries_->fns.size());
        for (const auto& [id, fn] : entries_->fns) ids.push_back(id);
        auto keep = entries_;  // an observer may drop the last owner of the list
        for (std::uint64_t id : ids) {
            auto it = keep->fns.find(id);
            if (it == keep->fns.end()) continue;
            auto fn = it->second;
            fn(event);
        }
    }

private:
    struct Entries {
        std::map<std::uint64_t, std::function<void(Event)>> fns;
        std::uint64_t next = 1;
    };
    std::shared_ptr<Entries> entries_;
};

// The change signal of a store whose owner runs operations that change it: while the owner holds
// it, changes are gathered, each once, and delivered in order when the outermost hold ends;
// outside a hold each change is delivered at once. What observers change while a round is being
// delivered comes in a later round.
template <typename Change>
class HeldSignal {
public:
    Subscription observe(std::function<void(Change)> fn) { return observers_.add(std::move(fn)); }
    void hold() { ++holdDepth_; }
    void release() {
        if (--holdDepth_ == 0) deliver();
    }
    void changed(Change change) {
        if (std::find(pending_.begin(), pending_.end(), change) == pending_.end()) pending_.push_back(change);
        if (holdDepth_ == 0) deliver();
    }

private:
    void deliver() {
        ++holdDepth_;
        while (!pending_.empty()) {
            auto changes = std::exchange(pending_, {});
            for (Change change : changes) observers_.notify(change);
        }
        --holdDepth_;
    }

    ObserverList<Change> observers_;
    int holdDepth_ = 0;
    std::vector<Change> pending_;
};

// Holds a store's changes for the scope of one of its operations: they are delivered when the
// outermost operation ends.
template <typename Store>
class StoreHold {
public:
    explicit StoreHold(Store& store) : store_(store) { store_.hold(); }
    ~StoreHold() { store_.release(); }
    StoreHold(const StoreHold&) = delete;
    StoreHold& operator=(const StoreHold&) = delete;

private:
    Store& store_;
};

}  // namespace welmora
