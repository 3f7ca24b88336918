#include "server/api_keys.hpp"

#include "server/http_request_parser.hpp"
#include "server/router.hpp"

#include "kit/support/base64.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <utility>

namespace welmora {

namespace {

constexpr std::size_t keyBytes = 32;

APIIdentity identityOf(const APIKey& key) { return APIIdentity{key.label, key.scopes, key.folderAllowlist}; }

}  // namespace

APIKey APIKey::generate(std::string label, std::set<APIScope> scopes, std::vector<std::string> folderAllowlist) {
    std::array<unsigned char, keyBytes> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
    const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    APIKey key{base64Encode(raw, Base64Alphabet::urlSafe), std::move(label), std::move(scopes), std::move(folderAllowlist)};
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return key;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // OpenSSL's comparison ORs the XOR of every byte pair, without an early exit, and is kept
    // from being optimised into one.
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Authenticator::Authenticator(Operation operation) : operation_(std::move(operation)) {}

Authenticator Authenticator::bearer(std::vector<APIKey> keys) {
    return Authenticator([keys = std::move(keys)](const std::optional<std::string>& token) -> std::optional<APIIdentity> {
        if (!token) return std::nullopt;
        for (const auto& key : keys) {
            if (constantTimeEquals(*token, key.value)) return identityOf(key);
        }
        return std::nullopt;
    });
}

Authenticator Authenticator::allowAll() {
    return Authenticator([](const std::optional<std::string>&) -> std::optional<APIIdentity> {
        return APIIdentity{"local", {APIScope::read, APIScope::write}, {}};
    });
}

std::optional<APIIdentity> Authenticator::authenticate(const std::optional<std::string>& token) const {
    return operation_(token);
}

std::optional<std::string> bearerToken(const HTTPRequest& request) {
    static constexpr std::string_view prefix = "Bearer ";
    // The first Authorization field, looked at where it stands: only the token is copied.
    for (const HTTPHeader& field : request.headers) {
        if (!http_grammar::equalIgnoringCase(field.name, "Authorization")) continue;
        const std::string_view value = field.value;
        if (!value.starts_with(prefix)) return std::nullopt;
        return std::string(value.substr(prefix.size()));
    }
    return std::nullopt;
}

std::optional<HTTPResponse> AuthMiddleware::operator()(const HTTPRequest& request, WelmoraRequestContext& context) const {
    auto identity = authenticator.authenticate(bearerToken(request));
    // Answered, not thrown: a flood of requests without a key spent a third of the server's
    // time unwinding.
    if (!identity) return HTTPError(401, "Missing or invalid API key").response();
    context.identity = std::move(identity);
    return std::nullopt;
}

APIKeyManager::APIKeyManager(std::shared_ptr<SecretStore> secrets, Environment environment) : secrets_(std::move(secrets)) {
    if (auto fromEnvironment = environment(environmentVariable); fromEnvironment && !fromEnvironment->empty()) {
        token_ = std::move(*fromEnvironment);
        return;
    }
    // An empty stored item would make "Bearer " with nothing after it a valid key.
    SecretLookup stored = secrets_->lookUp(account);
    if (stored.outcome == SecretLookup::Outcome::found && !stored.secret->empty()) {
        token_ = std::move(*stored.secret);
        return;
    }
    if (stored.outcome == SecretLookup::Outcome::unreadable) {
        // Replacing a key that is there but locked would lock out every agent set up with it.
        token_ = APIKey::generate(std::string(label), {APIScope::read, APIScope::write}).value;
        isNewlyGenerated_ = true;
        isEphemeral_ = true;
        storedKeyUnreadable_ = true;
        keyringProblem_ = std::move(stored.why);
        return;
    }
    generateAndStore();
}

APIKey APIKeyManager::key() const { return APIKey{token_, std::string(label), {APIScope::read, APIScope::write}, {}}; }

Authenticator APIKeyManager::authenticator() const { return Authenticator::bearer({key()}); }

void APIKeyManager::rotate() { generateAndStore(); }

void APIKeyManager::generateAndStore() {
    token_ = APIKey::generate(std::string(label), {APIScope::read, APIScope::write}).value;
    isNewlyGenerated_ = true;
    isEphemeral_ = !secrets_->save(token_, account);
    storedKeyUnreadable_ = false;
    keyringProblem_ = isEphemeral_ ? secrets_->lastFailure() : std::string();
}

}  // namespace welmora
