#pragma once
// A stand-in for the desktop's Secret Service on a session bus of its own, by default as a desktop
// has it before its first keyring exists: it owns "org.freedesktop.secrets", holds no items and
// no collection, and storing a secret makes it ask the user to choose a password for a new
// keyring through a prompt that nobody answers. A prompt ends only when its caller dismisses it.
// Other keyrings can be asked for (Keyring): one that holds an item locked and asks to unlock it,
// one whose default keyring takes new items, one whose searches fail. Every call is recorded. It
// answers on a thread of its own.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace welmora::testing {

class FakeSecretService {
public:
    // What the keyring holds and how its user answers.
    struct Keyring {
        // An item of the application's schema, for this account with this secret, in a keyring
        // that is locked: reading it asks the user to unlock the keyring.
        std::optional<std::pair<std::string, std::string>> lockedItem;
        // The user's answer to that: the keyring unlocked, else the prompt dismissed.
        bool unlockGranted = false;
        // A default keyring, unlocked, that takes a new item (or replaces the item of the same
        // account) at once, as after the user unlocked it.
        bool defaultKeyring = false;
        // Every search for items fails, as a keyring daemon that errs does.
        bool failingSearches = false;
    };

    // Starts a session bus of its own (a program under test reaches the service there: pass it
    // busAddress() as DBUS_SESSION_BUS_ADDRESS) and takes the service's name on it; ready() tells
    // whether that worked. A bus of its own, because on the bus of the test's process an earlier
    // test may have woken the desktop's keyring daemon, which then holds the name.
    FakeSecretService();
    explicit FakeSecretService(Keyring keyring);
    ~FakeSecretService();
    FakeSecretService(const FakeSecretService&) = delete;
    FakeSecretService& operator=(const FakeSecretService&) = delete;

    bool ready() const;
    // The address of the service's bus, for DBUS_SESSION_BUS_ADDRESS.
    const std::string& busAddress() const;
    // Every call received so far, as "Member" (for instance "OpenSession", "SearchItems").
    std::vector<std::string> calls() const;
    // The "account" attribute of every search, in order.
    std::vector<std::string> searchedAccounts() const;
    // When the first call arrived (CLOCK_MONOTONIC, microseconds), if one did.
    std::optional<long long> firstCallAt() const;
    // Prompts shown (a new keyring asked for) and dismissed by their caller.
    int promptsShown() const;
    int promptsDismissed() const;
    // Unlocks asked for (each a prompt the user answered as Keyring says).
    int unlocksAsked() const;
    // The secret of the account's item as it stands: what `lockedItem` held, or what was stored since.
    std::optional<std::string> secretOf(const std::string& account) const;
    // Waits until `done` holds (polling, up to a minute); whether it does.
    static bool waitUntil(const std::function<bool()>& done);

private:
    struct State;
    std::string busAddress_;
    int busPid_ = 0;
    std::shared_ptr<State> state_;
};

}  // namespace welmora::testing
