#pragma once
// The agent key as the window knows it: the token agents present, whether this process made it
// (so its sheet is to be shown), whether it lives only in this process, and why. Empty until the
// keyring has answered, unless the key comes from the environment.
#include <string>
#include <utility>

namespace welmora {

class AgentKey {
public:
    AgentKey() = default;
    AgentKey(std::string token, bool newlyGenerated, bool ephemeral, bool storedKeyUnreadable = false,
             std::string keyringProblem = {})
        : token_(std::move(token)),
          newlyGenerated_(newlyGenerated),
          ephemeral_(ephemeral),
          storedKeyUnreadable_(storedKeyUnreadable),
          keyringProblem_(std::move(keyringProblem)) {}

    bool isReady() const { return !token_.empty(); }
    const std::string& token() const { return token_; }
    bool isNewlyGenerated() const { return newlyGenerated_; }
    // The key is not in the keyring: it lasts until the program ends.
    bool isEphemeral() const { return ephemeral_; }
    // The keyring may hold the key agents were set up with, but would not give it (locked, its
    // unlock refused or dismissed, failing): this key was made in its place and the stored one
    // is left as it is.
    bool storedKeyUnreadable() const { return storedKeyUnreadable_; }
    // Why the key is not the keyring's, in the keyring's words where it gave some; may be empty.
    const std::string& keyringProblem() const { return keyringProblem_; }

    friend bool operator==(const AgentKey&, const AgentKey&) = default;

private:
    std::string token_;
    bool newlyGenerated_ = false;
    bool ephemeral_ = false;
    bool storedKeyUnreadable_ = false;
    std::string keyringProblem_;
};

}  // namespace welmora
