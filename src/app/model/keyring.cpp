#include "app/model/keyring.hpp"

#include <future>
#include <utility>

namespace welmora {

Keyring::Keyring(std::shared_ptr<SecretStore> store, MainExecutor& main)
    : store_(store ? std::move(store) : std::make_shared<MemorySecretStore>()), main_(main) {}

Keyring::~Keyring() {
    // Writes queued behind a call that a prompt holds would wait for ever: they get a moment,
    // then the call under way is cancelled and what is left fails at once.
    auto drained = std::make_shared<std::promise<void>>();
    std::future<void> done = drained->get_future();
    thread_.post([drained] { drained->set_value(); });
    if (done.wait_for(kGraceAtExit) != std::future_status::ready) store_->cancel();
    thread_.stop();
    // Only once the worker has stopped: it reads the token whenever it hands an answer to the
    // main thread. Answers already queued there find it gone and are dropped.
    alive_.reset();
}

void Keyring::postMain(std::function<void()> fn) const {
    ++pending_;
    main_.post([alive = std::weak_ptr<int>(alive_), fn = std::move(fn), pending = &pending_] {
        auto keyring = alive.lock();
        if (!keyring) return;  // the counter went with the keyring
        --*pending;
        fn();
    });
}

void Keyring::queue(std::function<void()> job, bool kept) const {
    ++pending_;
    auto counted = [this, job = std::move(job)] {
        job();
        --pending_;
    };
    if (kept) {
        thread_.postKept(std::move(counted));
    } else {
        thread_.post(std::move(counted));
    }
}

std::optional<std::string> Keyring::load(std::string_view account) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(account);
    if (it == entries_.end()) it = entries_.emplace(std::string(account), Entry{}).first;
    Entry& entry = it->second;
    if (entry.known) return entry.secret;
    if (!entry.fetching) {
        entry.fetching = true;
        queueFetch(it->first, entry.version);
    }
    return std::nullopt;
}

bool Keyring::save(std::string_view secret, std::string_view account) {
    std::lock_guard lock(mutex_);
    Entry& entry = entries_[std::string(account)];
    entry.secret = std::string(secret);
    entry.known = true;
    ++entry.version;
    queue([store = store_, secret = std::string(secret), account = std::string(account)] { store->save(secret, account); },
          true);
    return true;
}

bool Keyring::remove(std::string_view account) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(account);
    // A secret that was never fetched is left alone: its caller has not seen it, so it cannot
    // mean to remove it (settings written back before the keyring answered).
    if (it == entries_.end() || !it->second.known) return false;
    Entry& entry = it->second;
    const bool had = entry.secret.has_value();
    entry.secret.reset();
    entry.known = true;
    ++entry.version;
    queue([store = store_, account = std::string(account)] { store->remove(account); }, true);
    return had;
}

void Keyring::cancel() { store_->cancel(); }

void Keyring::fetch(const std::vector<std::string>& accounts) {
    std::lock_guard lock(mutex_);
    for (const auto& account : accounts) {
        Entry& entry = entries_[account];
        entry.fetching = true;
        queueFetch(account, entry.version);
    }
}

void Keyring::queueFetch(const std::string& account, std::uint64_t version) const {
    queue([this, account, version] { found(account, store_->load(account), version); });
}

void Keyring::found(const std::string& account, std::optional<std::string> secret, std::uint64_t version) const {
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        Entry& entry = entries_[account];
        entry.fetching = false;
        if (entry.version != version) return;  // written here since: that text stands
        changed = !entry.known || entry.secret != secret;
        entry.secret = std::move(secret);
        entry.known = true;
    }
    if (changed) {
        postMain([this, account] { observers_.notify(account); });
    }
}

void Keyring::store(std::string secret, std::string account, std::function<void(bool, const std::string&)> done) {
    queue([this, secret = std::move(secret), account = std::move(account), done = std::move(done)] {
        const bool stored = store_->save(secret, account);
        std::string why = stored ? std::string() : store_->lastFailure();
        std::uint64_t version = 0;
        if (stored) {
            std::lock_guard lock(mutex_);
            version = entries_[account].version;
        }
        if (stored) found(account, secret, version);
        postMain([done, stored, why = std::move(why)] {
            if (done) done(stored, why);
        });
    });
}

void Keyring::erase(std::string account, std::function<void(bool)> done) {
    queue([this, account = std::move(account), done = std::move(done)] {
        const bool removed = store_->remove(account);
        std::uint64_t version = 0;
        {
            std::lock_guard lock(mutex_);
            version = entries_[account].version;
        }
        // Whatever the answer, the keyring is asked what it holds now.
        found(account, store_->load(account), version);
        postMain([done, removed] {
            if (done) done(removed);
        });
    });
}

void Keyring::run(std::function<std::function<void()>(const std::shared_ptr<SecretStore>&)> job) {
    queue([this, job = std::move(job)] {
        std::function<void()> then = job(store_);
        if (then) postMain(std::move(then));
    });
}

}  // namespace welmora
