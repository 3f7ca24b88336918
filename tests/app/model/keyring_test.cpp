// The window's keyring never holds up its caller: a store that keeps every call waiting, as a
// keyring does while its password prompt is open, leaves the model free to start, open a vault
// and answer, and the keyring's answers arrive later through the main queue.
#include "app/model/deferred_secret_store.hpp"
#include "app/model/keyring.hpp"
#include "kit/ai/llm_config.hpp"
#include "server/api_keys.hpp"
#include "service_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace welmora::testing {
namespace {

namespace fs = std::filesystem;

// A store whose every call waits until the test lets it go (or, in a broken program, until a
// bound passes, which it records). Its items live in memory; every call is recorded.
class HeldStore final : public SecretStore {
public:
    std::optional<std::string> load(std::string_view account) const override {
        wait("load " + std::string(account));
        return items_.load(account);
    }
    // An account withheld is there, but its keyring stays locked (its unlock prompt dismissed).
    SecretLookup lookUp(std::string_view account) const override {
        wait("look up " + std::string(account));
        if (withheld_ == account) return SecretLookup::unreadable("the keyring is locked");
        std::optional<std::string> secret = items_.load(account);
        return secret ? SecretLookup::found(*secret) : SecretLookup::absent();
    }
    bool save(std::string_view secret, std::string_view account) override {
        wait("save " + std::string(account));
        return refuseSaves_ ? false : items_.save(secret, account);
    }
    std::string lastFailure() const override { return refuseSaves_ ? "The collection is locked." : ""; }
    bool remove(std::string_view account) override {
        wait("remove " + std::string(account));
        return items_.remove(account);
    }
    void cancel() override {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        released_ = true;
        wake_.notify_all();
    }

    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        wake_.notify_all();
    }
    void refuseSaves() { refuseSaves_ = true; }
    void withhold(std::string account) { withheld_ = std::move(account); }
    // A call waited out its bound: the caller was held up by the keyring.
    bool heldUpACaller() const {
        std::lock_guard lock(mutex_);
        return timedOut_;
    }
    bool cancelled() const {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    MemorySecretStore& items() { return items_; }

private:
    void wait(const std::string& call) const {
        std::unique_lock lock(mutex_);
        calls_.push_back(call);
        if (!wake_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; })) timedOut_ = true;
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable wake_;
    mutable std::vector<std::string> calls_;
    mutable bool timedOut_ = false;
    bool released_ = false;
    bool cancelled_ = false;
    bool refuseSaves_ = false;
    std::string withheld_;
    MemorySecretStore items_;
};

// Runs the main queue until `done` holds, checking it every few milliseconds.
bool eventually(ManualMainQueue& main, const std::function<bool()>& done) {
    for (int i = 0; i < 1500 && !done(); ++i) main.runUntil(done, std::chrono::milliseconds(20));
    return done();
}

TEST(Keyring, AnswersAtOnceAndLearnsWhatTheStoreHoldsInTheBackground) {
    auto store = std::make_shared<HeldStore>();
    store->items().save("stored", "a");
    store->items().save("old", "b");
    store->items().save("kept", "c");
    ManualMainQueue main;
    std::vector<std::string> changes;
    {
        Keyring keyring(store, main);
        Subscription watch = keyring.observe([&](const std::string& account) { changes.push_back(account); });
        EXPECT_EQ(keyring.load("a"), std::nullopt) << "not fetched yet";
        EXPECT_EQ(keyring.load("b"), std::nullopt);
        // Written here while the fetch of "b" waits: this text stands.
        EXPECT_TRUE(keyring.save("new", "b"));
        EXPECT_EQ(keyring.load("b"), "new");
        // "c" was never fetched: a removal cannot mean it and leaves it.
        EXPECT_FALSE(keyring.remove("c"));
        EXPECT_FALSE(store->heldUpACaller());

        store->release();
        ASSERT_TRUE(main.runUntil([&] { return keyring.load("a") == "stored" && !changes.empty(); },
                                  std::chrono::seconds(30)));
        EXPECT_EQ(changes, std::vector<std::string>{"a"});
        EXPECT_EQ(keyring.load("b"), "new");
        ASSERT_TRUE(eventually(main, [&] { return store->items().load("b") == "new"; }));
        EXPECT_EQ(store->items().load("c"), "kept");

        // A store reports the store's own answer; what load() answers follows it.
        std::optional<bool> stored;
        std::string why = "not called";
        keyring.store("fresh", "d", [&](bool ok, const std::string& reason) {
            stored = ok;
            why = reason;
        });
        ASSERT_TRUE(main.runUntil([&] { return stored.has_value(); }, std::chrono::seconds(30)));
        EXPECT_TRUE(*stored);
        EXPECT_EQ(why, "");
        EXPECT_EQ(keyring.load("d"), "fresh");
        store->refuseSaves();
        stored.reset();
        keyring.store("refused", "e", [&](bool ok, const std::string& reason) {
            stored = ok;
            why = reason;
        });
        ASSERT_TRUE(main.runUntil([&] { return stored.has_value(); }, std::chrono::seconds(30)));
        EXPECT_FALSE(*stored);
        EXPECT_EQ(why, "The collection is locked.");  // the keyring's own reason reaches the caller
        EXPECT_NE(keyring.load("e"), "refused");
        std::optional<bool> erased;
        keyring.erase("d", [&](bool ok) { erased = ok; });
        ASSERT_TRUE(main.runUntil([&] { return erased.has_value(); }, std::chrono::seconds(30)));
        EXPECT_TRUE(*erased);
        EXPECT_EQ(keyring.load("d"), std::nullopt);
        EXPECT_EQ(store->items().load("d"), std::nullopt);
    }
    EXPECT_FALSE(store->heldUpACaller());
}

// The window's keyring begins once the first page is painted: until then nothing reaches the
// store, the model carries on, and what was asked is answered once it begins. A window that
// goes before that leaves without waiting on the store.
TEST(Keyring, ADeferredStoreIsCalledOnlyOnceItBegins) {
    auto store = std::make_shared<HeldStore>();
    store->items().save("stored", "a");
    store->release();
    auto deferred = std::make_shared<DeferredSecretStore>(store);
    ManualMainQueue main;
    {
        Keyring keyring(deferred, main);
        EXPECT_EQ(keyring.load("a"), std::nullopt);
        EXPECT_TRUE(keyring.save("typed", "b"));
        EXPECT_EQ(keyring.load("b"), "typed");
        main.runUntil([] { return false; }, std::chrono::milliseconds(200));
        EXPECT_TRUE(store->calls().empty()) << "the store was called before the keyring began";
        EXPECT_TRUE(keyring.busy());

        deferred->begin();
        ASSERT_TRUE(eventually(main, [&] { return keyring.load("a") == "stored" && store->items().load("b") == "typed"; }));
        EXPECT_EQ(store->calls(), (std::vector<std::string>{"load a", "save b"}));
        EXPECT_EQ(deferred->load("a"), "stored") << "once begun, calls go straight through";
    }

    auto unused = std::make_shared<HeldStore>();
    unused->release();
    auto neverBegun = std::make_shared<DeferredSecretStore>(unused);
    {
        Keyring keyring(neverBegun, main);
        EXPECT_EQ(keyring.load("a"), std::nullopt);
    }
    EXPECT_TRUE(unused->calls().empty());
    EXPECT_TRUE(unused->cancelled()) << "going cancels what waits";
    EXPECT_EQ(neverBegun->load("a"), std::nullopt);
    EXPECT_FALSE(neverBegun->save("x", "a")) << "after a cancel every call fails at once";
}

TEST(Keyring, GoingCancelsACallTheStoreHolds) {
    auto store = std::make_shared<HeldStore>();
    ManualMainQueue main;
    {
        Keyring keyring(store, main);
        keyring.fetch({"a"});
        ASSERT_TRUE(eventually(main, [&] { return !store->calls().empty(); }));
    }
    EXPECT_TRUE(store->cancelled());
    EXPECT_FALSE(store->heldUpACaller());
}

class KeyringModel : public ::testing::Test {
protected:
    void SetUp() override {
        vault.write("a.md", "# A\n");
        f.secrets = store;
    }
    // A model made with the held store, without waiting for its agent key as the fixture does.
    void makeModel() {
        f.preferences().setInteger("serverPort", 0);
        f.subscription.cancel();
        f.model = std::make_unique<AppModel>(f.main, f.services());
        f.subscription = f.model->observe([this](Field field) { f.changes.push_back(field); });
    }

    // Opens the vault and waits for it, not for the keyring, which may be held.
    bool openWhileHeld() {
        f.model->open(vault.path());
        return f.eventually([this] { return f.model->vault() && !f.model->isLoading() && !f.model->isServiceBusy(); });
    }

    ServiceFixture f;
    TempDir vault;
    std::shared_ptr<HeldStore> store = std::make_shared<HeldStore>();
};

TEST_F(KeyringModel, TheModelStartsOpensAndAnswersWhileTheKeyringWaitsForItsUser) {
    ScopedEnvironment env({{"ANTHROPIC_API_KEY", std::nullopt}, {"WELMORA_LLM_PROVIDER", std::nullopt}});
    makeModel();
    EXPECT_FALSE(f.model->server().agentKey().isReady());
    ASSERT_TRUE(openWhileHeld());
    EXPECT_TRUE(f.model->isKeyringBusy());
    EXPECT_EQ(f.model->status(), "1 notes");
    EXPECT_FALSE(f.model->isLLMConfigured());
    // Note operations do not wait for the agent key: only the agents' server does.
    f.model->notes().newNote("B", "");
    ASSERT_TRUE(f.eventually([&] { return fs::exists(vault / "B.md"); }));
    EXPECT_FALSE(f.model->server().serverRunning());
    EXPECT_FALSE(f.model->server().showKeySheet());
    EXPECT_FALSE(store->heldUpACaller()) << "the main thread waited for the keyring";

    // The user answers the keyring: the key is made and stored, the server starts with it and
    // its sheet is asked for; the AI key the keyring holds counts.
    store->items().save("sk-stored", secretAccount(LLMProviderKind::anthropic));
    store->release();
    ASSERT_TRUE(f.until([&] { return f.model->server().serverRunning() && f.model->isLLMConfigured(); }));
    EXPECT_TRUE(f.model->server().agentKey().isNewlyGenerated());
    EXPECT_TRUE(f.model->server().showKeySheet());
    EXPECT_GE(f.count(Field::keyring), 1u);
    EXPECT_EQ(store->items().load(APIKeyManager::account), f.model->server().agentKey().token());
    auto client = f.client();
    auto answer = client.Get("/api/v1/vault", f.bearer());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
}

// The keyring holds the agent key but stays locked: its unlock prompt waits for the user, who
// dismisses it. The key is no missing key: the model makes one for this run alone, says so in
// the status and on the key sheet's request, and stores nothing over the one agents use.
TEST_F(KeyringModel, AnAgentKeyTheKeyringWithholdsIsNeverReplaced) {
    store->items().save("the key agents use", std::string(APIKeyManager::account));
    store->withhold(std::string(APIKeyManager::account));
    makeModel();
    ASSERT_TRUE(openWhileHeld());
    EXPECT_FALSE(f.model->server().agentKey().isReady()) << "the unlock is waited for";
    EXPECT_FALSE(f.model->server().serverRunning());

    store->release();
    ASSERT_TRUE(f.until([&] { return f.model->server().serverRunning(); }));
    const AgentKey& key = f.model->server().agentKey();
    EXPECT_EQ(key.token().size(), 43u);
    EXPECT_TRUE(key.isEphemeral());
    EXPECT_TRUE(key.storedKeyUnreadable());
    EXPECT_EQ(key.keyringProblem(), "the keyring is locked");
    EXPECT_TRUE(f.model->server().showKeySheet());
    EXPECT_EQ(f.model->status(), "Agents' key not read from the keyring (the keyring is locked): a key that lasts until "
                                 "Welmora quits is in use, and the saved one is left as it is");
    auto client = f.client();
    EXPECT_EQ(client.Get("/api/v1/vault", f.bearer(key.token()))->status, 200);
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(store->items().load(APIKeyManager::account), "the key agents use");
    for (const auto& call : store->calls()) EXPECT_NE(call, "save api-key");
}

TEST_F(KeyringModel, ARotationWhileTheKeyringWaitsIsTheKeyInForce) {
    makeModel();
    ASSERT_TRUE(openWhileHeld());
    f.model->server().rotateAPIKey();
    const std::string rotated = f.model->server().agentKey().token();
    EXPECT_TRUE(f.model->server().showKeySheet());
    ASSERT_TRUE(f.until([&] { return f.model->server().serverRunning(); }));
    store->release();
    ASSERT_TRUE(f.eventually([&] { return store->items().load(APIKeyManager::account) == rotated; }));
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(f.model->server().agentKey().token(), rotated) << "the key read before the rotation lost";
    auto client = f.client();
    EXPECT_EQ(client.Get("/api/v1/vault", f.bearer(rotated))->status, 200);
}

TEST_F(KeyringModel, AnAgentKeyFromTheEnvironmentNeedsNoKeyring) {
    f.environment["WELMORA_API_KEY"] = "wm_from_the_environment";
    makeModel();
    EXPECT_EQ(f.model->server().agentKey().token(), "wm_from_the_environment");
    // The server starts while the keyring still holds every call.
    ASSERT_TRUE(openWhileHeld());
    ASSERT_TRUE(f.eventually([&] { return f.model->server().serverRunning(); }));
    EXPECT_FALSE(f.model->server().showKeySheet());
    store->release();
    ASSERT_TRUE(f.settle());
    for (const auto& call : store->calls()) EXPECT_EQ(call.find("api-key"), std::string::npos) << call;
    EXPECT_FALSE(store->heldUpACaller());
}

}  // namespace
}  // namespace welmora::testing
