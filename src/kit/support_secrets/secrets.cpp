#include "kit/support_secrets/secrets.hpp"

#include "kit/support/library_symbol.hpp"
#include "kit/support/text.hpp"

#include <libsecret/secret.h>

#include <dlfcn.h>

#include <algorithm>
#include <mutex>
#include <optional>

namespace welmora {

namespace {

// libsecret, loaded with dlopen by the first keyring call, so a program run that holds no secret
// never maps it nor the GLib/GIO libraries it brings. The GLib functions come from the libraries
// libsecret itself loads (dlsym searches its dependencies), the very ones it works with.
constexpr const char* secretLibraryName = "libsecret-1.so.0";

// The entry points the store calls, each named once: the member, then the library's function
// (whose name is the symbol looked up and whose type the member takes). GLib's come through
// libsecret's own dependencies, the very ones it works with.
#define WELMORA_SECRET_FUNCTIONS(X)                       \
    X(lookup, secret_password_lookupv_sync)               \
    X(store, secret_password_storev_sync)                 \
    X(clear, secret_password_clearv_sync)                 \
    X(freePassword, secret_password_free)                 \
    X(serviceGet, secret_service_get_sync)                \
    X(search, secret_service_search_sync)                 \
    X(itemLocked, secret_item_get_locked)                 \
    X(hashTableNew, g_hash_table_new)                     \
    X(hashTableInsert, g_hash_table_insert)               \
    X(hashTableUnref, g_hash_table_unref)                 \
    X(stringHash, g_str_hash)                             \
    X(stringEqual, g_str_equal)                           \
    X(listFreeFull, g_list_free_full)                     \
    X(cancellableNew, g_cancellable_new)                  \
    X(cancellableCancel, g_cancellable_cancel)            \
    X(cancellableIsCancelled, g_cancellable_is_cancelled) \
    X(objectUnref, g_object_unref)                        \
    X(errorFree, g_error_free)

struct SecretLibrary {
#define WELMORA_SECRET_MEMBER(member, function) decltype(&function) member = nullptr;
    WELMORA_SECRET_FUNCTIONS(WELMORA_SECRET_MEMBER)
#undef WELMORA_SECRET_MEMBER
};

std::optional<SecretLibrary> load() {
    // Never unloaded: GLib keeps types and threads of it registered for the life of the process.
    void* handle = ::dlopen(secretLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return std::nullopt;
    SecretLibrary l;
    bool complete = true;
#define WELMORA_SECRET_RESOLVE(member, function) complete = complete && resolveSymbol(handle, #function, l.member);
    WELMORA_SECRET_FUNCTIONS(WELMORA_SECRET_RESOLVE)
#undef WELMORA_SECRET_RESOLVE
    if (!complete) return std::nullopt;
    return l;
}

// The library once loaded (once per process, thread-safe); nullptr when it cannot be: the store
// then behaves as without a Secret Service.
const SecretLibrary* secretLibrary() {
    static std::once_flag once;
    static std::optional<SecretLibrary> library;
    std::call_once(once, [] { library = load(); });
    return library ? &*library : nullptr;
}

const SecretSchema* schema() {
    // Constant data, built once; the schema name is the application id.
    static const SecretSchema value = [] {
        SecretSchema s{};
        s.name = applicationID.data();
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &value;
}

// The attributes of an item: its account. The table borrows the account's text.
class Attributes {
public:
    Attributes(const SecretLibrary& library, const std::string& account)
        : library_(library), table_(library.hashTableNew(library.stringHash, library.stringEqual)) {
        library_.hashTableInsert(table_, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    }
    ~Attributes() { library_.hashTableUnref(table_); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    GHashTable* get() const { return table_; }

private:
    const SecretLibrary& library_;
    GHashTable* table_;
};

void dropError(const SecretLibrary& library, GError*& error) {
    if (error) library.errorFree(error);
    error = nullptr;
}

// Why this thread's last save or remove failed (SecretStore::lastFailure).
thread_local std::string lastSecretFailure;

// Records why a call failed, in the keyring's words when it gave an error, then frees the error.
void recordFailure(const SecretLibrary& library, GError*& error, const char* otherwise) {
    lastSecretFailure = error && error->message && *error->message ? error->message : otherwise;
    dropError(library, error);
}

// Why a lookup failed: the store's closing, else the keyring's words, else `otherwise`. Frees the
// error.
std::string lookupFailure(const SecretLibrary& library, GError*& error, GCancellable* cancellable, const char* otherwise) {
    std::string why = library.cancellableIsCancelled(cancellable) ? "The keyring was closed."
                      : error && error->message && *error->message ? error->message
                                                                    : otherwise;
    dropError(library, error);
    return why;
}

// The account's item as the Secret Service lists it, without unlocking or reading it: whether it
// is there, and whether every copy of it is locked. Asked after a lookup that found nothing,
// which is also what libsecret answers for an item whose unlock was refused or dismissed.
SecretLookup lockedOrAbsent(const SecretLibrary& library, GHashTable* attributes, GCancellable* cancellable) {
    GError* error = nullptr;
    SecretService* service = library.serviceGet(SECRET_SERVICE_NONE, cancellable, &error);
    if (!service) return SecretLookup::unreadable(lookupFailure(library, error, cancellable, "The keyring did not answer."));
    GList* items = library.search(service, schema(), attributes, SECRET_SEARCH_ALL, cancellable, &error);
    library.objectUnref(service);
    if (error) {
        if (items) library.listFreeFull(items, library.objectUnref);
        return SecretLookup::unreadable(lookupFailure(library, error, cancellable, "The keyring did not answer."));
    }
    bool there = false;
    bool locked = true;
    for (GList* item = items; item; item = item->next) {
        there = true;
        locked = locked && library.itemLocked(static_cast<SecretItem*>(item->data));
    }
    if (items) library.listFreeFull(items, library.objectUnref);
    if (!there) return SecretLookup::absent();
    return SecretLookup::unreadable(locked ? "the keyring is locked" : "the keyring did not hand the secret over");
}

}  // namespace

// One cancellable for every call of the store, made by the first call (with the library): once
// cancelled, it stays so, and a store cancelled before its first call never loads the library.
struct SecretServiceStore::Cancellation {
    std::mutex mutex;
    bool cancelled = false;
    GCancellable* cancellable = nullptr;

    ~Cancellation() {
        if (cancellable) secretLibrary()->objectUnref(cancellable);
    }
    // The cancellable for a call, or nullptr when the store was cancelled.
    GCancellable* forCall(const SecretLibrary& library) {
        std::lock_guard lock(mutex);
        if (cancelled) return nullptr;
        if (!cancellable) cancellable = library.cancellableNew();
        return cancellable;
    }
    void cancel() {
        std::lock_guard lock(mutex);
        cancelled = true;
        if (cancellable) secretLibrary()->cancellableCancel(cancellable);
    }
};

SecretServiceStore::SecretServiceStore() : cancellation_(std::make_unique<Cancellation>()) {}

SecretServiceStore::~SecretServiceStore() = default;

void SecretServiceStore::cancel() { cancellation_->cancel(); }

std::optional<std::string> SecretServiceStore::load(std::string_view account) const {
    const SecretLibrary* library = secretLibrary();
    if (!library) return std::nullopt;
    GCancellable* cancellable = cancellation_->forCall(*library);
    if (!cancellable) return std::nullopt;
    std::string name(account);
    Attributes attributes(*library, name);
    GError* error = nullptr;
    gchar* secret = library->lookup(schema(), attributes.get(), cancellable, &error);
    dropError(*library, error);
    if (!secret) return std::nullopt;
    std::string out(secret);
    library->freePassword(secret);
    if (!text::isValidUTF8(out)) return std::nullopt;
    return out;
}

SecretLookup SecretServiceStore::lookUp(std::string_view account) const {
    const SecretLibrary* library = secretLibrary();
    if (!library) return SecretLookup::unreadable("The Secret Service library (libsecret) could not be loaded.");
    GCancellable* cancellable = cancellation_->forCall(*library);
    if (!cancellable) return SecretLookup::unreadable("The keyring was closed.");
    std::string name(account);
    Attributes attributes(*library, name);
    GError* error = nullptr;
    // A locked item is unlocked on the way, the keyring asking its user; the call waits for the
    // answer.
    gchar* secret = library->lookup(schema(), attributes.get(), cancellable, &error);
    if (secret) {
        dropError(*library, error);
        std::string out(secret);
        library->freePassword(secret);
        if (!text::isValidUTF8(out)) return SecretLookup::absent();
        return SecretLookup::found(std::move(out));
    }
    if (error) return SecretLookup::unreadable(lookupFailure(*library, error, cancellable, "The keyring did not answer."));
    return lockedOrAbsent(*library, attributes.get(), cancellable);
}

std::string SecretServiceStore::lastFailure() const { return lastSecretFailure; }

bool SecretServiceStore::save(std::string_view secret, std::string_view account) {
    lastSecretFailure.clear();
    if (!text::isValidUTF8(secret)) {
        lastSecretFailure = "The secret is not UTF-8 text.";
        return false;
    }
    const SecretLibrary* library = secretLibrary();
    if (!library) {
        lastSecretFailure = "The Secret Service library (libsecret) could not be loaded.";
        return false;
    }
    GCancellable* cancellable = cancellation_->forCall(*library);
    if (!cancellable) {
        lastSecretFailure = "The keyring was closed.";
        return false;
    }
    std::string name(account);
    std::string value(secret);
    std::string label = "Welmora: " + name;
    Attributes attributes(*library, name);
    GError* error = nullptr;
    // Storing replaces an item with the same attributes, so a failed store keeps the old secret.
    gboolean ok = library->store(schema(), attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                 cancellable, &error);
    if (ok) dropError(*library, error);
    else recordFailure(*library, error, "The keyring did not store the secret.");
    std::fill(value.begin(), value.end(), '\0');
    return ok;
}

bool SecretServiceStore::remove(std::string_view account) {
    lastSecretFailure.clear();
    const SecretLibrary* library = secretLibrary();
    if (!library) {
        lastSecretFailure = "The Secret Service library (libsecret) could not be loaded.";
        return false;
    }
    GCancellable* cancellable = cancellation_->forCall(*library);
    if (!cancellable) {
        lastSecretFailure = "The keyring was closed.";
        return false;
    }
    std::string name(account);
    Attributes attributes(*library, name);
    GError* error = nullptr;
    gboolean removed = library->clear(schema(), attributes.get(), cancellable, &error);
    const bool failed = error != nullptr;
    if (failed) recordFailure(*library, error, "The keyring did not remove the secret.");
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
    items_.insert_or_assign(std::string(account), std::string(secret));
    return true;
}

bool MemorySecretStore::remove(std::string_view account) {
    std::lock_guard lock(mutex_);
    return items_.erase(std::string(account)) > 0;
}

}  // namespace welmora
