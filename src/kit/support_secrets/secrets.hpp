#pragma once
// Secrets (API keys, tokens) in the desktop's Secret Service, never in files. All of Welmora's
// items share one service name; each item is one account's secret text.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace welmora {

// The application id: the Secret Service name under which every Welmora secret is kept.
inline constexpr std::string_view applicationID = "org.welmora.Welmora";

// A store of secret texts by account. None of the operations throws.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    // The account's secret, or nothing when there is none, the store cannot be reached or the
    // stored data is not UTF-8 text.
    virtual std::optional<std::string> load(std::string_view account) const = 0;
    // Stores (replaces) the account's secret; true exactly when it was stored.
    virtual bool save(std::string_view secret, std::string_view account) = 0;
    // Removes the account's secret; true exactly when one was removed.
    virtual bool remove(std::string_view account) = 0;
    // Why the last save or remove this thread made through the store failed, in the keyring's
    // own words where it gave some; empty when it succeeded or the store gives no reasons.
    virtual std::string lastFailure() const { return {}; }
    // Ends the calls under way, which then fail, and makes every later call fail at once: for
    // shutting down while the store waits for its user (a password prompt). Callable from any
    // thread.
    virtual void cancel() {}
};

// The Secret Service of the session (through libsecret): generic-password items of the schema
// named after the application id, with the attribute "account". Without a Secret Service (no
// session bus, headless runs) loads find nothing and stores fail; there is no fallback.
class SecretServiceStore final : public SecretStore {
public:
    SecretServiceStore();
    ~SecretServiceStore() override;
    SecretServiceStore(const SecretServiceStore&) = delete;
    SecretServiceStore& operator=(const SecretServiceStore&) = delete;

    std::optional<std::string> load(std::string_view account) const override;
    bool save(std::string_view secret, std::string_view account) override;
    bool remove(std::string_view account) override;
    std::string lastFailure() const override;
    // A prompt that is open is dismissed.
    void cancel() override;

private:
    struct Cancellation;
    std::unique_ptr<Cancellation> cancellation_;
};

// Secrets for the life of the process only (tests, and callers that must keep a secret that
// could not be stored).
class MemorySecretStore final : public SecretStore {
public:
    std::optional<std::string> load(std::string_view account) const override;
    bool save(std::string_view secret, std::string_view account) override;
    bool remove(std::string_view account) override;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> items_;
};

}  // namespace welmora
