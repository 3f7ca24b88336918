#pragma once
// The window's keyring: every call into the secret store runs on one thread of its own, because a
// keyring may hold a call for as long as its user takes to answer a prompt (the first store on a
// desktop without a default keyring asks for a new keyring's password; a locked keyring asks to be
// unlocked). The main thread and the model's worker never wait for it: they read the secrets the
// keyring thread has fetched, and what they write is written there in the background, in order.
//
// The fetched secrets are kept in memory for the life of the process, as their users keep them
// anyway (an AI provider's key, a vault's GitHub token).
#include "app/model/main_executor.hpp"
#include "app/model/serial_worker.hpp"
#include "app/model/subscription.hpp"
#include "kit/support_secrets/secrets.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace welmora {

class Keyring final : public SecretStore {
public:
    // `store` is the real store, called on the keyring's thread only; `main` is where the
    // keyring's answers come back.
    Keyring(std::shared_ptr<SecretStore> store, MainExecutor& main);
    // Gives the writes still queued a moment to be made, then cancels the store's call under way
    // (a prompt waiting for its user is dismissed) and joins the thread.
    ~Keyring() override;
    Keyring(const Keyring&) = delete;
    Keyring& operator=(const Keyring&) = delete;

    // ---- SecretStore, never waiting; callable from any thread ----
    // What the keyring thread found for the account, or what was written since; nothing for an
    // account not fetched yet, whose fetch then starts.
    std::optional<std::string> load(std::string_view account) const override;
    // Kept at once and written in the background: true, since the process keeps the secret
    // either way.
    bool save(std::string_view secret, std::string_view account) override;
    // Forgotten at once and removed in the background; true when a secret was known. An account
    // never fetched is left as it is.
    bool remove(std::string_view account) override;
    void cancel() override;

    // ---- main thread ----
    // Calls `fn` on the main thread, with the account, each time a fetch or a store changes what
    // load() answers.
    Subscription observe(std::function<void(std::string account)> fn) { return observers_.add(std::move(fn)); }
    // Reads the accounts afresh, in the background.
    void fetch(const std::vector<std::string>& accounts);
    // Stores or removes a secret in the background; `done` gets whether the store did it, on the
    // main thread, and for a store that failed the keyring's reason (SecretStore::lastFailure).
    // What load() answers changes only when it did.
    void store(std::string secret, std::string account, std::function<void(bool stored, const std::string& why)> done);
    void erase(std::string account, std::function<void(bool)> done);
    // Runs `job` with the real store on the keyring's thread; the step it returns runs on the
    // main thread afterwards.
    void run(std::function<std::function<void()>(const std::shared_ptr<SecretStore>& store)> job);

    // Calls to the store are queued or under way, or an answer is on its way to the main thread.
    bool busy() const { return pending_.load() > 0; }

    // How long the destructor waits for queued writes before it cancels.
    static constexpr std::chrono::milliseconds kGraceAtExit{2000};

private:
    struct Entry {
        std::optional<std::string> secret;
        bool known = false;         // fetched, or written here
        bool fetching = false;      // a fetch is queued
        std::uint64_t version = 0;  // counts the writes made here, so an older fetch loses
    };
    void queueFetch(const std::string& account, std::uint64_t version) const;
    // Records a value found or stored on the keyring thread, unless a write made since wins;
    // tells the main thread when it changed.
    void found(const std::string& account, std::optional<std::string> secret, std::uint64_t version) const;
    void postMain(std::function<void()> fn) const;
    // Queues a job on the keyring's thread, counted by busy() until it has run.
    void queue(std::function<void()> job, bool kept = false) const;

    std::shared_ptr<SecretStore> store_;
    MainExecutor& main_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    ObserverList<std::string> observers_;
    mutable std::mutex mutex_;
    mutable std::map<std::string, Entry, std::less<>> entries_;
    mutable std::atomic<int> pending_{0};
    // Last: stopped and joined first.
    mutable SerialWorker thread_;
};

}  // namespace welmora
