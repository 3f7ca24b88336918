#pragma once
// Secrets (API keys, tokens) in the desktop's Secret Service, never in files. All of Welmora's
// items share one service name; each item is one account's secret text.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace welmora {

// The application id: the Secret Service name under which every Welmora secret is kept.
inline constexpr std::string_view applicationID = "org.welmora.Welmora";

// What looking an account's secret up found: its text, no secret at all, or one the store holds
// (or may hold) but would not give now. A secret that cannot be read is not a missing one: what
// replaces it on that belief replaces what its users still rely on.
struct SecretLookup {
    enum class Outcome { found, absent, unreadable };
    Outcome outcome = Outcome::absent;
    std::optional<std::string> secret;  // the text, when found
    std::string why;                    // when unreadable: why, in the keyring's words where it gave some

    static SecretLookup found(std::string secret) { return {Outcome::found, std::move(secret), {}}; }
    static SecretLookup absent() { return {}; }
    static SecretLookup unreadable(std::string why) { return {Outcome::unreadable, std::nullopt, std::move(why)}; }
};

// A store of secret texts by account. None of the operations throws.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    // The account's secret, or nothing when there is none, the store cannot be reached or the
    // stored data is not UTF-8 text.
    virtual std::optional<std::string> load(std::string_view account) const = 0;
    // The account's secret, telling one that is not there from one the store would not give: a
    // keyring that is locked and stayed so (its unlock prompt refused, dismissed or impossible to
    // show), that failed to answer, or that cannot be reached. It may wait for the keyring's user
    // (an unlock prompt). Data that is not UTF-8 text is no secret (absent). By default, from
    // load(): found or absent.
    virtual SecretLookup lookUp(std::string_view account) const {
        std::optional<std::string> secret = load(account);
        return secret ? SecretLookup::found(std::move(*secret)) : SecretLookup::absent();
    }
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
    // A lookup that finds nothing asks the Secret Service whether a matching item is there all
    // the same (locked): libsecret answers a refused or dismissed unlock as it answers no item.
    SecretLookup lookUp(std::string_view account) const override;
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
