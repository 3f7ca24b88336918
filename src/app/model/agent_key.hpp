#pragma once
// The agent key as the window knows it: the token agents present, whether this process made it
// (so its sheet is to be shown) and whether the keyring failed to keep it. Empty until the
// keyring has answered, unless the key comes from the environment.
#include <string>
#include <utility>

namespace welmora {

class AgentKey {
public:
    AgentKey() = default;
    AgentKey(std::string token, bool newlyGenerated, bool ephemeral)
        : token_(std::move(token)), newlyGenerated_(newlyGenerated), ephemeral_(ephemeral) {}

    bool isReady() const { return !token_.empty(); }
    const std::string& token() const { return token_; }
    bool isNewlyGenerated() const { return newlyGenerated_; }
    bool isEphemeral() const { return ephemeral_; }

    friend bool operator==(const AgentKey&, const AgentKey&) = default;

private:
    std::string token_;
    bool newlyGenerated_ = false;
    bool ephemeral_ = false;
};

}  // namespace welmora
