#pragma once
// A stand-in for the desktop's Secret Service on the test's own session bus, as a desktop has it
// before its first keyring exists: it owns "org.freedesktop.secrets", holds no items and no
// collection, and storing a secret makes it ask the user to choose a password for a new keyring
// through a prompt that nobody answers. A prompt ends only when its caller dismisses it. Every
// call is recorded. It answers on a thread of its own.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace welmora::testing {

class FakeSecretService {
public:
    // Connects to the session bus of $DBUS_SESSION_BUS_ADDRESS and takes the service's name;
    // ready() tells whether that worked.
    FakeSecretService();
    ~FakeSecretService();
    FakeSecretService(const FakeSecretService&) = delete;
    FakeSecretService& operator=(const FakeSecretService&) = delete;

    bool ready() const;
    // Every call received so far, as "Member" (for instance "OpenSession", "SearchItems").
    std::vector<std::string> calls() const;
    // The "account" attribute of every search, in order.
    std::vector<std::string> searchedAccounts() const;
    // When the first call arrived (CLOCK_MONOTONIC, microseconds), if one did.
    std::optional<long long> firstCallAt() const;
    // Prompts shown (a new keyring asked for) and dismissed by their caller.
    int promptsShown() const;
    int promptsDismissed() const;
    // Waits until `done` holds (polling, up to a minute); whether it does.
    static bool waitUntil(const std::function<bool()>& done);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace welmora::testing
