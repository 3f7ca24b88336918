/*
 * Tests API key generation, byte-wise constant-time comparison, the bearer Authenticator, and how
 * APIKeyManager picks, stores and rotates its key. A key comes from an environment variable, from
 * a SecretStore, or is generated, and the manager hands out Authenticator values. Those values are
 * placed behind AuthMiddleware on a Router group, so tokens are checked directly, through
 * Router::handle, and through a real HTTP server. Two small SecretStore subclasses model a keyring
 * that refuses every save and one that holds a key it will not give. With them the manager's
 * fallback to a key kept only for this process can be seen.
 */
#include "server/api_keys.hpp"

#include "server/http_server.hpp"
#include "server/router.hpp"

#include <httplib.h>

#include "support/local_server.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

using welmora::APIIdentity;
using welmora::APIKey;
using welmora::APIKeyManager;
using welmora::APIScope;
using welmora::Authenticator;
using welmora::AuthMiddleware;
using welmora::HTTPRequest;
using welmora::HTTPResponse;
using welmora::MemorySecretStore;
using welmora::RouteRequest;
using welmora::Router;

namespace {

// The scopes the tests expect of manager keys and of allowAll. The set orders read before write,
// which is why whoami spells them "rw".
const std::set<APIScope> readWrite{APIScope::read, APIScope::write};

// A Secret Service that is not there: nothing to load, every save refused.
class RefusingStore final : public welmora::SecretStore {
public:
    // load always misses, so the manager finds no stored key and generates one. save and remove
    // report failure, and a failed save is what leaves the generated key ephemeral.
    std::optional<std::string> load(std::string_view) const override { return std::nullopt; }
    bool save(std::string_view, std::string_view) override { return false; }
    bool remove(std::string_view) override { return false; }
};

// A keyring that holds the agent key but will not give it (locked, its unlock refused), over a
// store of items: every write goes through, so a key stored over the held one would show.
class WithholdingStore final : public welmora::SecretStore {
public:
    // Seeds the inner store with "the key agents use" under the account "api-key" (save takes the
    // secret first, then the account), so a test can check afterwards that nothing was saved over
    // it.
    explicit WithholdingStore(std::string why) : why_(std::move(why)) { items.save("the key agents use", "api-key"); }
    std::optional<std::string> load(std::string_view) const override { return std::nullopt; }
    // Only lookUp tells the problem, answering unreadable with the given reason. load alone would
    // look like no key at all.
    welmora::SecretLookup lookUp(std::string_view) const override { return welmora::SecretLookup::unreadable(why_); }
    // Writes go through to items, so anything the manager saves lands where the test inspects it.
    bool save(std::string_view secret, std::string_view account) override { return items.save(secret, account); }
    bool remove(std::string_view account) override { return items.remove(account); }
    // Public so a test can read what was actually written, past the withholding lookUp.
    MemorySecretStore items;

private:
    std::string why_;
};

// Builds a fixed Environment from a name-to-value map, so tests set WELMORA_API_KEY without
// touching the process environment.
welmora::Environment environment(std::map<std::string, std::string, std::less<>> variables = {}) {
    return welmora::fixedEnvironment(std::move(variables));
}

// A router whose one guarded route answers with the caller's label.
Router guarded(Authenticator authenticator) {
    Router router;
    // AuthMiddleware sits on the api group, so /api/whoami is reached only once the authenticator
    // accepts the request's token.
    auto api = router.group("api");
    api.use(AuthMiddleware(std::move(authenticator)));
    api.add("GET", "whoami", [](const RouteRequest& r) {
        // value() depends on the middleware having set an identity before the handler runs.
        const auto& identity = r.context.identity.value();
        std::string scopes;
        // Scopes come out in set order, one letter each, so {read, write} gives "rw".
        for (auto scope : identity.scopes) scopes += scope == APIScope::read ? "r" : "w";
        // The body is label, scope letters and allowlist size, e.g. "default rw 0" for the
        // manager's key with no folders.
        return HTTPResponse{200, "text/plain", identity.label + " " + scopes + " " + std::to_string(identity.folderAllowlist.size()), {}};
    });
    return router;
}

// Adds an Authorization header only when one is given, so the case with no header at all can be
// tested.
HTTPResponse whoami(const Router& router, std::optional<std::string> authorization) {
    HTTPRequest request{"GET", "/api/whoami", {}, {}};
    if (authorization) request.headers.push_back({"Authorization", *authorization});
    return router.handle(request);
}

bool accepts(const Authenticator& authenticator, const std::string& token) { return authenticator.authenticate(token).has_value(); }

}  // namespace

// Generates 64 keys and checks that each one is 43 characters of the URL-safe Base64 alphabet with
// no '=' padding. Each key must also carry the given label, scopes and allowlist.
TEST(APIKey, GeneratedKeysAreUrlSafeAndUnpadded) {
    std::set<std::string> values;
    for (int i = 0; i < 64; ++i) {
        auto key = APIKey::generate("agent", {APIScope::read}, {"Projects"});
        EXPECT_EQ(key.value.size(), 43u);
        EXPECT_EQ(key.value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos) << key.value;
        EXPECT_EQ(key.label, "agent");
        EXPECT_EQ(key.scopes, std::set{APIScope::read});
        EXPECT_EQ(key.folderAllowlist, std::vector<std::string>{"Projects"});
        values.insert(key.value);
    }
    // 64 distinct values in the set show that no generated key repeated.
    EXPECT_EQ(values.size(), 64u);
}

TEST(APIKey, ConstantTimeEquality) {
    struct Case {
        std::string a;
        std::string b;
        bool equal;
    };
    // Unequal lengths, one differing byte at either end, and embedded NUL bytes must all be judged
    // by full length and content, not cut short at a NUL.
    const Case cases[] = {
        {"", "", true},
        {"secret", "secret", true},
        {"secret", "Secret", false},
        {"secret", "secreT", false},
        {"secret", "secre", false},
        {"secret", "secrets", false},
        {"", "x", false},
        {std::string("a\0b", 3), std::string("a\0c", 3), false},
        {std::string("a\0b", 3), std::string("a\0b", 3), true},
        {"caf\xC3\xA9", "cafe\xCC\x81", false},  // bytes, not canonical equivalence
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " / " + c.b);
        // Compared both ways so the result cannot depend on which argument is the shorter.
        EXPECT_EQ(welmora::constantTimeEquals(c.a, c.b), c.equal);
        EXPECT_EQ(welmora::constantTimeEquals(c.b, c.a), c.equal);
    }
}

TEST(Authenticator, BearerHeaderMustBeExact) {
    const std::string key = "k3y-Value_0123";
    // One key labelled "default" with read and write and no folders, so an accepted request
    // answers "default rw 0".
    auto router = guarded(Authenticator::bearer({APIKey{key, "default", readWrite, {}}}));
    // The exact JSON body every refusal carries; the over-the-wire test expects the same text.
    const std::string refused = R"({"error":{"message":"Missing or invalid API key"}})";
    struct Case {
        const char* name;
        std::optional<std::string> authorization;
        int status;
        std::string body;
    };
    // Only "Bearer", one space, then the key byte for byte is accepted. Scheme case, extra spaces,
    // added or missing bytes and other schemes are all refused with 401.
    const Case cases[] = {
        {"no header", std::nullopt, 401, refused},
        {"the key", "Bearer " + key, 200, "default rw 0"},
        {"lower-case scheme", "bearer " + key, 401, refused},
        {"two spaces", "Bearer  " + key, 401, refused},
        {"one character more", "Bearer " + key + "x", 401, refused},
        {"one character short", "Bearer " + key.substr(0, key.size() - 1), 401, refused},
        {"trailing space", "Bearer " + key + " ", 401, refused},
        {"no scheme", key, 401, refused},
        {"scheme alone", "Bearer", 401, refused},
        {"empty token", "Bearer ", 401, refused},
        {"another scheme", "Basic " + key, 401, refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = whoami(router, c.authorization);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
        // Only refusals are checked for the JSON content type; the route's own 200 answers in
        // text/plain.
        if (c.status == 401) {
            EXPECT_EQ(response.contentType, "application/json; charset=utf-8");
        }
    }
    // The field name is matched without regard to case.
    HTTPRequest request{"GET", "/api/whoami", {{"authorization", "Bearer " + key}}, {}};
    EXPECT_EQ(router.handle(request).status, 200);
}

TEST(Authenticator, FirstMatchingKeyGivesTheIdentity) {
    // Keys are tried in list order. The token "same" matches both the second and third key, and
    // the second key's label, scopes and allowlist win.
    auto authenticator = Authenticator::bearer({
        APIKey{"other", "other", {APIScope::write}, {}},
        APIKey{"same", "first", {APIScope::read}, {"Projects"}},
        APIKey{"same", "second", readWrite, {}},
        APIKey{"", "empty", readWrite, {}},
    });
    auto identity = authenticator.authenticate(std::string("same"));
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->label, "first");
    EXPECT_EQ(identity->scopes, std::set{APIScope::read});
    EXPECT_EQ(identity->folderAllowlist, std::vector<std::string>{"Projects"});

    EXPECT_EQ(authenticator.authenticate(std::string("other"))->label, "other");
    EXPECT_EQ(authenticator.authenticate(std::string(""))->label, "empty");  // two empty texts are equal
    EXPECT_FALSE(authenticator.authenticate(std::nullopt));                  // no token matches nothing
    EXPECT_FALSE(authenticator.authenticate(std::string("nope")));
    // With no keys configured even an empty token has nothing to match.
    EXPECT_FALSE(Authenticator::bearer({}).authenticate(std::string("")));

    // allowAll ignores the token: with none or with any text it gives the "local" identity with
    // read and write and no folder allowlist.
    for (const auto& token : {std::optional<std::string>(), std::optional<std::string>("anything")}) {
        auto local = Authenticator::allowAll().authenticate(token);
        ASSERT_TRUE(local);
        EXPECT_EQ(local->label, "local");
        EXPECT_EQ(local->scopes, readWrite);
        EXPECT_TRUE(local->folderAllowlist.empty());
    }
}

TEST(Authenticator, RefusalOverTheWire) {
    // The key comes from WELMORA_API_KEY, so the manager neither generates nor stores one.
    APIKeyManager manager(std::make_shared<MemorySecretStore>(), environment({{"WELMORA_API_KEY", "wire-key"}}));
    auto router = guarded(manager.authenticator());
    welmora::WelmoraHTTPServer server;
    // Port 0 leaves the choice of port to the system. server.port() reports the port actually
    // bound, and the client connects to it.
    server.start([router](const HTTPRequest& r) { return router.handle(r); }, "127.0.0.1", 0);
    httplib::Client client("127.0.0.1", server.port().value());
    welmora::testing::patient(client);

    // Over the wire a refusal keeps the status, content type and JSON body seen when
    // Router::handle is called directly.
    auto refused = client.Get("/api/whoami", {{"Authorization", "Bearer wrong"}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(refused->get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(refused->body, R"({"error":{"message":"Missing or invalid API key"}})");

    auto allowed = client.Get("/api/whoami", {{"Authorization", "Bearer wire-key"}});
    ASSERT_TRUE(allowed);
    EXPECT_EQ(allowed->status, 200);
    EXPECT_EQ(allowed->body, "default rw 0");
}

TEST(APIKeyManager, KeySources) {
    struct Case {
        const char* name;
        std::optional<std::string> environmentKey;
        std::optional<std::string> storedKey;
        std::optional<std::string> token;  // nothing: a generated key
    };
    // Precedence: a non-empty WELMORA_API_KEY, then a non-empty stored item taken as it stands,
    // spaces included. Otherwise a key is generated and saved.
    const Case cases[] = {
        {"environment wins", "env-key", "stored-key", "env-key"},
        {"environment without a stored item", "env-key", std::nullopt, "env-key"},
        {"empty environment is ignored", "", "stored-key", "stored-key"},
        {"stored item as it stands", std::nullopt, " stored key ", " stored key "},
        {"nothing anywhere", std::nullopt, std::nullopt, std::nullopt},
        {"empty stored item is no key", std::nullopt, "", std::nullopt},
        {"empty everywhere", "", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = std::make_shared<MemorySecretStore>();
        if (c.storedKey) store->save(*c.storedKey, "api-key");
        std::map<std::string, std::string, std::less<>> variables;
        if (c.environmentKey) variables["WELMORA_API_KEY"] = *c.environmentKey;
        APIKeyManager manager(store, environment(variables));

        // MemorySecretStore accepts every save, so no case leaves the key ephemeral.
        EXPECT_FALSE(manager.isEphemeral());
        if (c.token) {
            EXPECT_EQ(manager.token(), *c.token);
            EXPECT_FALSE(manager.isNewlyGenerated());
            // Equal to the case's storedKey, or still absent, so the store was neither written nor
            // replaced.
            EXPECT_EQ(store->load("api-key"), c.storedKey);  // nothing stored or replaced
        } else {
            // A generated key is 43 characters and is saved under "api-key".
            EXPECT_EQ(manager.token().size(), 43u);
            EXPECT_TRUE(manager.isNewlyGenerated());
            EXPECT_EQ(store->load("api-key"), manager.token());
        }
        // Whatever its source, the key is labelled "default", has read and write, and has no
        // folder allowlist.
        EXPECT_EQ(manager.key(), (APIKey{manager.token(), "default", readWrite, {}}));
        EXPECT_TRUE(accepts(manager.authenticator(), manager.token()));
        // An empty token is refused in every case because no case ends with an empty key.
        EXPECT_FALSE(accepts(manager.authenticator(), ""));
    }
}

TEST(APIKeyManager, RefusingStoreLeavesAnEphemeralKey) {
    // There is no environment key, and a store that holds nothing and saves nothing, so the key
    // lives only in this process.
    APIKeyManager manager(std::make_shared<RefusingStore>(), environment());
    EXPECT_TRUE(manager.isNewlyGenerated());
    EXPECT_TRUE(manager.isEphemeral());
    EXPECT_EQ(manager.token().size(), 43u);
    // The unsaved key still authenticates within this process.
    auto identity = manager.authenticator().authenticate(manager.token());
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->label, "default");
    EXPECT_EQ(identity->scopes, readWrite);
}

// A stored key the keyring would not give is not a missing one: a key for this process is made
// and nothing is stored over the one agents were set up with. A rotation, which the user asks for,
// replaces it.
TEST(APIKeyManager, AStoredKeyThatCannotBeReadIsNeverReplaced) {
    auto store = std::make_shared<WithholdingStore>("the keyring is locked");
    APIKeyManager manager(store, environment());
    EXPECT_EQ(manager.token().size(), 43u);
    EXPECT_NE(manager.token(), "the key agents use");
    EXPECT_TRUE(manager.isNewlyGenerated());
    EXPECT_TRUE(manager.isEphemeral());
    // storedKeyUnreadable and keyringProblem carry the reason given by lookUp. They tell a key
    // that could not be read apart from one that is missing.
    EXPECT_TRUE(manager.storedKeyUnreadable());
    EXPECT_EQ(manager.keyringProblem(), "the keyring is locked");
    // The withheld key is still in the inner store: the generated key was not saved over it.
    EXPECT_EQ(store->items.load("api-key"), "the key agents use");
    EXPECT_TRUE(accepts(manager.authenticator(), manager.token()));

    // rotate saves over the held key although it could not be read. It then clears both the
    // unreadable flag and the problem text.
    manager.rotate();
    EXPECT_EQ(store->items.load("api-key"), manager.token());
    EXPECT_FALSE(manager.isEphemeral());
    EXPECT_FALSE(manager.storedKeyUnreadable());
    EXPECT_EQ(manager.keyringProblem(), "");

    // A key from the environment never asks the keyring.
    auto other = std::make_shared<WithholdingStore>("the keyring is locked");
    APIKeyManager fromEnvironment(other, environment({{"WELMORA_API_KEY", "env-key"}}));
    EXPECT_EQ(fromEnvironment.token(), "env-key");
    EXPECT_FALSE(fromEnvironment.isEphemeral());
    // Because the environment key is taken first, lookUp is never reached and nothing is reported
    // unreadable.
    EXPECT_FALSE(fromEnvironment.storedKeyUnreadable());
}

TEST(APIKeyManager, RotationReachesOnlyLaterAuthenticators) {
    auto store = std::make_shared<MemorySecretStore>();
    APIKeyManager manager(store, environment({{"WELMORA_API_KEY", "env-key"}}));
    // Made before rotate, so it keeps the key that was current then.
    auto before = manager.authenticator();

    manager.rotate();
    const auto rotated = manager.token();
    EXPECT_NE(rotated, "env-key");  // the environment is not consulted again
    EXPECT_EQ(rotated.size(), 43u);
    // A rotated key counts as newly generated even though the manager started from the environment
    // key.
    EXPECT_TRUE(manager.isNewlyGenerated());
    EXPECT_FALSE(manager.isEphemeral());
    EXPECT_EQ(store->load("api-key"), rotated);

    // Each authenticator holds the key current when it was made: before accepts only env-key,
    // after only the rotated key.
    auto after = manager.authenticator();
    EXPECT_TRUE(accepts(before, "env-key"));
    EXPECT_FALSE(accepts(before, rotated));
    EXPECT_TRUE(accepts(after, rotated));
    EXPECT_FALSE(accepts(after, "env-key"));

    // A later process reads the rotated key from the store.
    APIKeyManager next(store, environment());
    // With no environment key, the next manager finds the rotated key in the store and uses it
    // instead of generating another.
    EXPECT_EQ(next.token(), rotated);
    EXPECT_FALSE(next.isNewlyGenerated());
}

TEST(APIKeyManager, RotationWithARefusingStoreIsEphemeral) {
    // An environment key needs no save, so the store's refusal only shows when rotate tries to
    // save the new key.
    APIKeyManager manager(std::make_shared<RefusingStore>(), environment({{"WELMORA_API_KEY", "env-key"}}));
    EXPECT_FALSE(manager.isEphemeral());
    manager.rotate();
    EXPECT_TRUE(manager.isNewlyGenerated());
    EXPECT_TRUE(manager.isEphemeral());
}
