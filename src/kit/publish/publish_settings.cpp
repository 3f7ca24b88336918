/*
 * Keeps each vault's publish settings behind three function objects: load, save and clearToken.
 * persistent splits a record between preference keys "publish.<id>.<field>" and a secret store
 * account. It also keeps an in-process fallback for tokens the secret store refuses. memory holds
 * whole records in a locked map shared by its closures and a snapshot function.
 */
#include "kit/publish/publish_settings.hpp"

#include "kit/support/sha256.hpp"

#include <exception>
#include <mutex>
#include <system_error>
#include <utility>

namespace welmora {

namespace {

// Example: key("ab12", "repo") gives "publish.ab12.repo".
std::string key(std::string_view vaultID, std::string_view field) {
    std::string k = "publish.";
    k += vaultID;
    k += '.';
    k += field;
    return k;
}

// Preference writes are not reported: a setting that could not be written reads back as its
// default, and the remaining steps of a save still run.
template <typename Write>
void quietly(Write&& write) {
    try {
        write();
    } catch (const std::exception&) {
    }
}

}  // namespace

// If making the path absolute fails, the path is used as given. Trailing slashes are stripped
// except for a lone "/", so "/a/b/" and "/a/b" give the same id.
std::string PublishConfig::vaultIDFor(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::path full = folder.is_absolute() ? folder : std::filesystem::absolute(folder, error);
    if (error) full = folder;
    std::string text = full.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return sha256Hex(text).substr(0, 16);
}

std::string publishTokenAccount(std::string_view vaultID) {
    std::string account = "publish-token.";
    account += vaultID;
    return account;
}

PublishConfigStore PublishConfigStore::persistent(Preferences preferences, std::shared_ptr<SecretStore> secrets) {
    // Tokens the Secret Service would not take. An entry exists only while the latest token
    // saved for its vault is not in the Secret Service, so it is read first.
    auto unstored = std::make_shared<MemorySecretStore>();

    // unstored is read first, because it holds a token only when the latest save could not put it
    // in the secret store. Fields that are not stored fall back to "", the default branch or
    // nothing.
    auto load = [preferences, secrets, unstored](std::string_view vaultID) {
        std::string account = publishTokenAccount(vaultID);
        auto token = unstored->load(account);
        if (!token) token = secrets->load(account);
        return PublishConfig(std::string(vaultID), preferences.string(key(vaultID, "repo")).value_or(""),
                             preferences.string(key(vaultID, "branch")).value_or(std::string(defaultPublishBranch)),
                             token.value_or(""), preferences.string(key(vaultID, "lastCommit")),
                             preferences.date(key(vaultID, "lastDeployedAt")));
    };

    auto save = [preferences, secrets, unstored](const PublishConfig& config) mutable {
        const std::string& id = config.vaultID;
        quietly([&] { preferences.setString(key(id, "repo"), config.repo); });
        quietly([&] { preferences.setString(key(id, "branch"), config.branch); });
        quietly([&] {
            if (config.lastCommit)
                preferences.setString(key(id, "lastCommit"), *config.lastCommit);
            else
                preferences.remove(key(id, "lastCommit"));
        });
        quietly([&] {
            if (config.lastDeployedAt)
                preferences.setDate(key(id, "lastDeployedAt"), *config.lastDeployedAt);
            else
                preferences.remove(key(id, "lastDeployedAt"));
        });
        // The secret is removed first, so an empty token leaves none stored. A token the store
        // rejects goes to unstored; any other outcome clears unstored, so an older in-memory token
        // never shadows the stored one.
        std::string account = publishTokenAccount(id);
        secrets->remove(account);
        if (!config.token.empty() && !secrets->save(config.token, account)) {
            unstored->save(config.token, account);
        } else {
            unstored->remove(account);
        }
    };

    auto clearToken = [secrets, unstored](std::string_view vaultID) {
        std::string account = publishTokenAccount(vaultID);
        secrets->remove(account);
        unstored->remove(account);
    };

    return PublishConfigStore{std::move(load), std::move(save), std::move(clearToken)};
}

const PublishConfigStore& PublishConfigStore::standard() {
    // This is created on the first call and shared by every later caller.
    static const PublishConfigStore store = persistent(Preferences::standard(), std::make_shared<SecretServiceStore>());
    return store;
}

PublishConfigStore::Memory PublishConfigStore::memory(Map initial) {
    struct Box {
        std::mutex lock;
        Map storage;
    };
    // The shared Box gives the three closures and snapshot one map and one lock. It lives as long
    // as any of them does.
    auto box = std::make_shared<Box>();
    box->storage = std::move(initial);

    PublishConfigStore store{
        [box](std::string_view vaultID) {
            std::lock_guard guard(box->lock);
            if (auto found = box->storage.find(vaultID); found != box->storage.end()) return found->second;
            // An unknown vault gets a default record, which is not inserted into the map.
            return PublishConfig(std::string(vaultID), "", std::string(defaultPublishBranch), "");
        },
        [box](const PublishConfig& config) {
            std::lock_guard guard(box->lock);
            box->storage.insert_or_assign(config.vaultID, config);
        },
        [box](std::string_view vaultID) {
            std::lock_guard guard(box->lock);
            // For a vault never saved, this does nothing.
            if (auto found = box->storage.find(vaultID); found != box->storage.end()) found->second.token.clear();
        },
    };
    auto snapshot = [box] {
        std::lock_guard guard(box->lock);
        // This returns a copy taken under the lock, unaffected by later saves.
        return box->storage;
    };
    return Memory{std::move(store), std::move(snapshot)};
}

}  // namespace welmora
