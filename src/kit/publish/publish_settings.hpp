#pragma once
// Each vault's GitHub publishing settings: the repository and branch that deploys push to, the
// access token they use and the record of the last successful deploy. The settings live in the
// user's preferences under "publish.<vault id>.…"; the token lives in the Secret Service under
// the account "publish-token.<vault id>", never in a file.
#include "kit/support/preferences.hpp"
#include "kit/support_secrets/secrets.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace welmora {

struct PublishConfig {
    using Date = Preferences::Date;

    PublishConfig(std::string vaultID, std::string repo, std::string branch, std::string token,
                  std::optional<std::string> lastCommit = std::nullopt, std::optional<Date> lastDeployedAt = std::nullopt)
        : vaultID(std::move(vaultID)), repo(std::move(repo)), branch(std::move(branch)), token(std::move(token)),
          lastCommit(std::move(lastCommit)), lastDeployedAt(lastDeployedAt) {}

    std::string vaultID;
    std::string repo;    // as the user entered it; empty when not set
    std::string branch;  // the stores supply "gh-pages" when nothing is stored
    std::string token;   // empty when there is none
    std::optional<std::string> lastCommit;  // full commit id of the last successful deploy
    std::optional<Date> lastDeployedAt;

    // A deploy can start: repository, branch and token are all given.
    bool isReady() const { return !repo.empty() && !branch.empty() && !token.empty(); }

    // The id that names a vault across the preferences: the first 16 lowercase hex digits of
    // the SHA-256 of the folder's standardized path ("." and ".." steps, doubled and trailing
    // separators removed; symbolic links are not resolved). A relative path is taken from the
    // current folder first.
    static std::string vaultIDFor(const std::filesystem::path& folder);

    bool operator==(const PublishConfig&) const = default;
};

// The branch a vault deploys to when none is stored.
inline constexpr std::string_view defaultPublishBranch = "gh-pages";

// The Secret Service account holding a vault's publish token.
std::string publishTokenAccount(std::string_view vaultID);

// Loads, saves and forgets a vault's publish settings. None of the operations throws; each may
// be called from any thread.
struct PublishConfigStore {
    // The vault's settings, with defaults for what is not stored.
    std::function<PublishConfig(std::string_view vaultID)> load;
    // Stores every field of the record under its vault id; an empty token removes the stored one.
    std::function<void(const PublishConfig&)> save;
    // Forgets the vault's token; the other settings stay.
    std::function<void(std::string_view vaultID)> clearToken;

    // The user's preferences file and the session's Secret Service (one for the process).
    static const PublishConfigStore& standard();

    // Settings in `preferences`, tokens in `secrets`. A token that `secrets` cannot keep (no
    // Secret Service) is kept by the store for the life of the process instead, so a sign-in
    // still serves the deploys of this run; it is never written to a file.
    static PublishConfigStore persistent(Preferences preferences, std::shared_ptr<SecretStore> secrets);

    using Map = std::map<std::string, PublishConfig, std::less<>>;
    struct Memory;
    // Settings held in memory only, starting from `initial`.
    static Memory memory(Map initial);
};

struct PublishConfigStore::Memory {
    PublishConfigStore store;
    std::function<Map()> snapshot;  // a copy of the current settings
};

}  // namespace welmora
