/*
 * Tests per-vault publish settings: how a vault id is derived from its path, when a configuration
 * counts as ready, and how a PublishConfigStore keeps each field. The persistent store writes
 * repo, branch, last commit and deploy time into the preferences file under "publish.<id>.*" keys,
 * and the token into a SecretStore under "publish-token.<id>". The PublishSettings fixture points
 * XDG_CONFIG_HOME at a temporary folder in SetUp and restores it in TearDown, so
 * Preferences::standard() and the file the tests reopen are the same. Local SecretStore subclasses
 * model a Secret Service that is never reachable and one that comes back partway through a test.
 */
#include "kit/publish/publish_settings.hpp"
#include "kit/support/preferences.hpp"
#include "kit/support_secrets/secrets.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

using welmora::MemorySecretStore;
using welmora::Preferences;
using welmora::PublishConfig;
using welmora::PublishConfigStore;
using welmora::SecretStore;
using welmora::testing::TempDir;

namespace {

// A Secret Service that cannot be reached: nothing is found and nothing can be stored.
class UnavailableSecretStore final : public SecretStore {
public:
    // Every operation finds nothing or fails, so the tests see how PublishConfigStore behaves when
    // no token can be stored or read outside the process.
    std::optional<std::string> load(std::string_view) const override { return std::nullopt; }
    bool save(std::string_view, std::string_view) override { return false; }
    bool remove(std::string_view) override { return false; }
};

// Reads a file's raw bytes as text so the tests can search what actually reached the disk for the
// token.
std::string fileText(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The value has a non-zero millisecond part, so equality after a save and a load holds only if
// milliseconds survive the round trip.
const PublishConfig::Date deployTime{std::chrono::milliseconds(1'765'600'000'123)};

// The user's preferences live in a temporary XDG_CONFIG_HOME for the test's duration.
class PublishSettings : public ::testing::Test {
protected:
    void SetUp() override {
        // Remember an existing value so TearDown can put it back; otherwise later tests would read
        // preferences from this test's deleted folder.
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) oldConfigHome_ = old;
        // Preferences are expected at config/welmora/preferences.json below the temporary folder,
        // the path preferencesFile() gives.
        setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    }
    // Unset the variable when there was none before, so the environment matches its state before
    // the test.
    void TearDown() override {
        if (oldConfigHome_)
            setenv("XDG_CONFIG_HOME", oldConfigHome_->c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
    }

    // A fresh Preferences on each call, which the tests rely on resolving below the
    // XDG_CONFIG_HOME set in SetUp.
    Preferences preferences() const { return Preferences::standard(); }
    std::filesystem::path preferencesFile() const { return dir_ / "config/welmora/preferences.json"; }

    TempDir dir_;
    std::optional<std::string> oldConfigHome_;
};

}  // namespace

TEST(PublishVaultID, StandardizedPathWithoutResolvingLinks) {
    // The trailing slash, ".", the doubled slash and "other/.." are all resolved lexically, so all
    // five spellings give the same id.
    for (const char* path : {"/Users/me/Vault", "/Users/me/Vault/", "/Users/me/./Vault", "/Users/me//Vault",
                             "/Users/other/../me/Vault"}) {
        EXPECT_EQ(PublishConfig::vaultIDFor(path), "1fd7a34a12557239") << path;
    }

    // A link to a vault names a different vault id than the folder it points to.
    TempDir dir;
    std::filesystem::create_directories(dir / "real");
    // The link and its target name the same folder on disk, so different ids show that links are
    // not followed when the id is made.
    std::filesystem::create_directory_symlink(dir / "real", dir / "link");
    std::string id = PublishConfig::vaultIDFor(dir / "link");
    EXPECT_NE(id, PublishConfig::vaultIDFor(dir / "real"));
    EXPECT_EQ(id.size(), 16u);
    // The id is 16 characters, all lowercase hexadecimal digits.
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(PublishConfigRecord, ReadyOnlyWithRepoBranchAndToken) {
    PublishConfig full{"v", "me/site", "gh-pages", "tok"};
    EXPECT_TRUE(full.isReady());
    // Pointers to members blank one of the three fields at a time, starting from a full copy each
    // round, so each blank field alone makes isReady false.
    for (auto blank : {&PublishConfig::repo, &PublishConfig::branch, &PublishConfig::token}) {
        PublishConfig config = full;
        config.*blank = "";
        EXPECT_FALSE(config.isReady());
    }
}

TEST_F(PublishSettings, NeverSavedVaultLoadsTheDefaults) {
    auto store = PublishConfigStore::persistent(preferences(), std::make_shared<MemorySecretStore>());
    PublishConfig config = store.load("0123456789abcdef");
    // A vault never saved loads with an empty repo and token, branch "gh-pages", and no last
    // commit or deploy time.
    EXPECT_EQ(config, (PublishConfig{"0123456789abcdef", "", "gh-pages", ""}));
    EXPECT_FALSE(config.isReady());
}

TEST_F(PublishSettings, SaveAndLoadKeepEveryFieldInPreferencesAndSecretService) {
    auto secrets = std::make_shared<MemorySecretStore>();
    auto store = PublishConfigStore::persistent(preferences(), secrets);
    PublishConfig config{"0123456789abcdef", "me/site", "main", "ghp_secret", "a9644165c0f2e32161601551569ca460782fb56c",
                         deployTime};
    store.save(config);
    EXPECT_EQ(store.load(config.vaultID), config);

    // The keys and types other parts of the application rely on.
    Preferences prefs(preferencesFile());
    EXPECT_EQ(prefs.string("publish.0123456789abcdef.repo"), "me/site");
    EXPECT_EQ(prefs.string("publish.0123456789abcdef.branch"), "main");
    EXPECT_EQ(prefs.string("publish.0123456789abcdef.lastCommit"), config.lastCommit);
    EXPECT_EQ(prefs.date("publish.0123456789abcdef.lastDeployedAt"), deployTime);
    // The deploy time is stored as a date, so reading the same key as a string yields nothing.
    EXPECT_FALSE(prefs.string("publish.0123456789abcdef.lastDeployedAt").has_value());
    EXPECT_EQ(secrets->load("publish-token.0123456789abcdef"), "ghp_secret");
    // The token must appear only in the secret store, never in the preferences file.
    EXPECT_EQ(fileText(preferencesFile()).find("ghp_secret"), std::string::npos);

    // Another vault is untouched.
    EXPECT_EQ(store.load("fedcba9876543210"), (PublishConfig{"fedcba9876543210", "", "gh-pages", ""}));
}

TEST_F(PublishSettings, EmptyOrAbsentValuesReplaceStoredOnes) {
    auto secrets = std::make_shared<MemorySecretStore>();
    auto store = PublishConfigStore::persistent(preferences(), secrets);
    store.save({"0123456789abcdef", "me/site", "main", "ghp_secret", "abc123", deployTime});
    PublishConfig cleared{"0123456789abcdef", "", "", ""};
    // Saving empty or absent fields removes the stored values instead of keeping the earlier ones.
    store.save(cleared);

    PublishConfig loaded = store.load("0123456789abcdef");
    EXPECT_EQ(loaded, cleared);  // an empty branch stays empty rather than "gh-pages"
    EXPECT_FALSE(loaded.isReady());
    Preferences prefs(preferencesFile());
    EXPECT_FALSE(prefs.contains("publish.0123456789abcdef.lastCommit"));
    EXPECT_FALSE(prefs.contains("publish.0123456789abcdef.lastDeployedAt"));
    EXPECT_FALSE(secrets->load("publish-token.0123456789abcdef").has_value());
}

TEST_F(PublishSettings, DeployTimeOfAnotherTypeLoadsAsAbsent) {
    auto store = PublishConfigStore::persistent(preferences(), std::make_shared<MemorySecretStore>());
    Preferences prefs(preferencesFile());
    // A string where a date is expected; load treats the deploy time as absent rather than
    // failing.
    prefs.setString("publish.0123456789abcdef.lastDeployedAt", "2026-12-13T10:00:00Z");
    EXPECT_FALSE(store.load("0123456789abcdef").lastDeployedAt.has_value());
}

TEST_F(PublishSettings, ClearTokenKeepsTheOtherSettings) {
    auto secrets = std::make_shared<MemorySecretStore>();
    auto store = PublishConfigStore::persistent(preferences(), secrets);
    PublishConfig config{"0123456789abcdef", "me/site", "main", "ghp_secret", "abc123", deployTime};
    store.save(config);
    // Only the token is removed; repo, branch, last commit and deploy time stay as saved.
    store.clearToken(config.vaultID);
    config.token = "";
    EXPECT_EQ(store.load(config.vaultID), config);
    EXPECT_FALSE(secrets->load("publish-token.0123456789abcdef").has_value());
}

TEST_F(PublishSettings, WithoutSecretServiceTheTokenLivesOnlyForTheProcess) {
    auto secrets = std::make_shared<UnavailableSecretStore>();
    auto store = PublishConfigStore::persistent(preferences(), secrets);
    PublishConfig config{"0123456789abcdef", "me/site", "main", "ghp_secret"};
    // The secret store refuses the token, so this store object keeps it in memory and still
    // reports the configuration as ready.
    store.save(config);
    EXPECT_EQ(store.load(config.vaultID), config);
    EXPECT_TRUE(store.load(config.vaultID).isReady());
    EXPECT_EQ(fileText(preferencesFile()).find("ghp_secret"), std::string::npos);
    // Every regular file under the temporary folder is searched, not only the preferences file.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
        if (entry.is_regular_file()) {
            EXPECT_EQ(fileText(entry.path()).find("ghp_secret"), std::string::npos) << entry.path();
        }
    }

    // A later run (a new store over the same files) has no token.
    auto later = PublishConfigStore::persistent(preferences(), secrets);
    // The in-memory token belongs to the store object that received it, so a second store over the
    // same files starts without one.
    EXPECT_EQ(later.load(config.vaultID).token, "");

    // Clearing or saving an empty token forgets it.
    store.clearToken(config.vaultID);
    EXPECT_EQ(store.load(config.vaultID).token, "");
    // Save the token again, then save with an empty token: the empty save must drop the in-memory
    // copy too.
    store.save(config);
    config.token = "";
    store.save(config);
    EXPECT_EQ(store.load(config.vaultID).token, "");
}

TEST_F(PublishSettings, ATokenTheSecretServiceTakesReplacesOneKeptForTheProcess) {
    // The Secret Service comes back: a later save there wins over the token kept in memory.
    class Intermittent final : public SecretStore {
    public:
        bool up = false;
        MemorySecretStore items;
        // Delegates to the memory store only while up is true; while it is false it behaves like
        // UnavailableSecretStore.
        std::optional<std::string> load(std::string_view a) const override { return up ? items.load(a) : std::nullopt; }
        bool save(std::string_view s, std::string_view a) override { return up && items.save(s, a); }
        bool remove(std::string_view a) override { return up && items.remove(a); }
    };
    auto secrets = std::make_shared<Intermittent>();
    auto store = PublishConfigStore::persistent(preferences(), secrets);
    // Saved while the service is down, so "first" is kept in memory only.
    store.save({"0123456789abcdef", "me/site", "main", "first"});
    secrets->up = true;
    // This save succeeds in the secret store, and load must return "second", not the older "first"
    // still held in memory.
    store.save({"0123456789abcdef", "me/site", "main", "second"});
    EXPECT_EQ(store.load("0123456789abcdef").token, "second");
    EXPECT_EQ(secrets->items.load("publish-token.0123456789abcdef"), "second");
}

TEST(PublishMemoryStore, LoadSaveAndClearOnlyTouchKnownVaults) {
    PublishConfig known{"aaaaaaaaaaaaaaaa", "me/site", "main", "tok", "abc", deployTime};
    // A memory store seeded from a map; the returned object gives both the store and a snapshot of
    // its current map.
    auto memory = PublishConfigStore::memory({{known.vaultID, known}});

    EXPECT_EQ(memory.store.load(known.vaultID), known);
    EXPECT_EQ(memory.store.load("bbbbbbbbbbbbbbbb"), (PublishConfig{"bbbbbbbbbbbbbbbb", "", "gh-pages", ""}));
    // Clearing the token of an unknown vault adds no entry, so the snapshot still holds only the
    // seeded vault.
    memory.store.clearToken("bbbbbbbbbbbbbbbb");
    EXPECT_EQ(memory.snapshot(), (PublishConfigStore::Map{{known.vaultID, known}}));

    memory.store.clearToken(known.vaultID);
    PublishConfig other{"cccccccccccccccc", "you/site", "gh-pages", "t2"};
    memory.store.save(other);
    PublishConfig cleared = known;
    cleared.token = "";
    EXPECT_EQ(memory.snapshot(), (PublishConfigStore::Map{{known.vaultID, cleared}, {other.vaultID, other}}));

    // The store outlives the snapshot operation and keeps its state.
    auto store = memory.store;
    memory = PublishConfigStore::memory({});
    EXPECT_EQ(store.load(other.vaultID), other);
}
