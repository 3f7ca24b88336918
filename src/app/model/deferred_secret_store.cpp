/*
 * Holds every keyring call behind a flag that begin() sets and cancel() overrides. Callers block
 * on the condition variable until one of these happens, then either go on to the wrapped store or
 * fail. The mutex guards only the two flags. The wrapped store is called with the mutex released,
 * so a slow keyring call never holds up begin(), cancel() or other waiters.
 */
#include "app/model/deferred_secret_store.hpp"

#include <utility>

namespace welmora {

DeferredSecretStore::DeferredSecretStore(std::shared_ptr<SecretStore> store) : store_(std::move(store)) {}

void DeferredSecretStore::begin() {
    std::lock_guard lock(mutex_);
    begun_ = true;
    changed_.notify_all();
}

bool DeferredSecretStore::hasBegun() const {
    std::lock_guard lock(mutex_);
    return begun_;
}

bool DeferredSecretStore::waitToBegin() const {
    std::unique_lock lock(mutex_);
    // Cancel wins over begin: once cancelled_ is set, the call fails even if begun_ is also true.
    changed_.wait(lock, [this] { return begun_ || cancelled_; });
    return !cancelled_;
}

std::optional<std::string> DeferredSecretStore::load(std::string_view account) const {
    if (!waitToBegin()) return std::nullopt;
    return store_->load(account);
}

SecretLookup DeferredSecretStore::lookUp(std::string_view account) const {
    if (!waitToBegin()) return SecretLookup::unreadable("The keyring was closed.");
    return store_->lookUp(account);
}

bool DeferredSecretStore::save(std::string_view secret, std::string_view account) {
    // The && short-circuits, so after cancel the wrapped store is never asked to save.
    return waitToBegin() && store_->save(secret, account);
}

bool DeferredSecretStore::remove(std::string_view account) {
    return waitToBegin() && store_->remove(account);
}

std::string DeferredSecretStore::lastFailure() const {
    std::unique_lock lock(mutex_);
    if (cancelled_) return "The keyring was closed.";
    lock.unlock();
    return store_->lastFailure();
}

void DeferredSecretStore::cancel() {
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        changed_.notify_all();
    }
    // The flag is set first, so calls that arrive while the wrapped store is cancelling fail at
    // once.
    store_->cancel();
}

}  // namespace welmora
