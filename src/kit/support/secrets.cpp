/*
 * Keeps per-account secrets in two stores. One is backed by the desktop Secret Service through
 * libsecret, keyed by a single "account" attribute under a schema named with the application id.
 * The other is a mutex-guarded map held in memory. The libsecret store makes synchronous calls
 * that all share one cancellable, so after cancel() the calls made afterwards run with a cancelled
 * cancellable too. libsecret errors are freed without being reported, so callers see only an
 * absent value or false.
 */
#include "kit/support/secrets.hpp"

#include "kit/support/text.hpp"

#include <libsecret/secret.h>

#include <algorithm>

namespace welmora {

namespace {

const SecretSchema* schema() {
    // Constant data, built once; the schema name is the application id.
    static const SecretSchema value = [] {
        SecretSchema s{};
        s.name = applicationID.data();
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        // libsecret reads the attribute list up to the first entry with a null name, which marks
        // its end.
        s.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &value;
}

// Frees and clears the error, and does nothing for a null error, so it can follow every call.
void dropError(GError*& error) {
    if (error) g_error_free(error);
    error = nullptr;
}

}  // namespace

// One cancellable for every call of the store: once cancelled, it stays so.
struct SecretServiceStore::Cancellation {
    GCancellable* cancellable = g_cancellable_new();
    ~Cancellation() { g_object_unref(cancellable); }
};

SecretServiceStore::SecretServiceStore() : cancellation_(std::make_unique<Cancellation>()) {}

SecretServiceStore::~SecretServiceStore() = default;

void SecretServiceStore::cancel() { g_cancellable_cancel(cancellation_->cancellable); }

std::optional<std::string> SecretServiceStore::load(std::string_view account) const {
    std::string name(account);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), cancellation_->cancellable, &error, "account", name.c_str(), nullptr);
    dropError(error);
    // A missing item, a failure and a cancellation all end here as nullopt, since the error has
    // already been dropped.
    if (!secret) return std::nullopt;
    std::string out(secret);
    secret_password_free(secret);
    // A stored value that is not valid UTF-8 is reported as absent.
    if (!text::isValidUTF8(out)) return std::nullopt;
    return out;
}

bool SecretServiceStore::save(std::string_view secret, std::string_view account) {
    // Invalid text is rejected before the store is touched.
    if (!text::isValidUTF8(secret)) return false;
    std::string name(account);
    std::string value(secret);
    std::string label = "Welmora: " + name;
    GError* error = nullptr;
    // Storing replaces an item with the same attributes, so a failed store keeps the old secret.
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                             cancellation_->cancellable, &error, "account", name.c_str(), nullptr);
    dropError(error);
    // Zeroes the local copy of the secret before its memory is released.
    std::fill(value.begin(), value.end(), '\0');
    return ok;
}

bool SecretServiceStore::remove(std::string_view account) {
    std::string name(account);
    GError* error = nullptr;
    gboolean removed = secret_password_clear_sync(schema(), cancellation_->cancellable, &error, "account", name.c_str(), nullptr);
    bool failed = error != nullptr;
    dropError(error);
    // Success needs both a true result and no error. When no matching item exists, libsecret
    // returns false, so removing an absent account gives false.
    return removed && !failed;
}

std::optional<std::string> MemorySecretStore::load(std::string_view account) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find(account);
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

bool MemorySecretStore::save(std::string_view secret, std::string_view account) {
    std::lock_guard lock(mutex_);
    // Replaces any earlier secret for the account, and always succeeds.
    items_.insert_or_assign(std::string(account), std::string(secret));
    return true;
}

bool MemorySecretStore::remove(std::string_view account) {
    std::lock_guard lock(mutex_);
    // True only when an entry for the account existed.
    return items_.erase(std::string(account)) > 0;
}

}  // namespace welmora
