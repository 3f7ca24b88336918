/*
 * Runs a fake freedesktop Secret Service on a private D-Bus session bus. The constructor starts
 * dbus-daemon, then a thread running State::run connects to that bus, exports the objects
 * described in kInterfaces, and asks for the name org.freedesktop.secrets; finishStart tells the
 * waiting constructor how that went. onMethod and onGetProperty answer calls on that thread's main
 * loop, working on the shared State's items and counters. The getters read those under
 * State::mutex. The destructor quits the loop, joins the thread and signals the daemon to end.
 */
#include "support/fake_secret_service.hpp"

#include "kit/support/process.hpp"

#include <gio/gio.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace welmora::testing {

namespace {

// The paths are fixed, so every OpenSession returns the same session. Each prompt is one object
// that is reused. In replies, "/" is the Secret Service's way of saying "no object" or "no
// prompt".
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kSessionPath = "/org/freedesktop/secrets/session/s1";
constexpr const char* kPromptPath = "/org/freedesktop/secrets/prompt/p1";
constexpr const char* kUnlockPromptPath = "/org/freedesktop/secrets/prompt/u1";
constexpr const char* kDefaultAliasPath = "/org/freedesktop/secrets/aliases/default";
constexpr const char* kItemPathPrefix = "/org/freedesktop/secrets/collection/login/";
constexpr const char* kSchema = "org.welmora.Welmora";

// GDBus checks each call's arguments against these signatures before onMethod sees it. onMethod
// reads the parameters by position and type on that basis, so a change here must match it there.
constexpr const char* kInterfaces = R"xml(<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession">
      <arg name="algorithm" type="s" direction="in"/><arg name="input" type="v" direction="in"/>
      <arg name="output" type="v" direction="out"/><arg name="result" type="o" direction="out"/>
    </method>
    <method name="CreateCollection">
      <arg name="properties" type="a{sv}" direction="in"/><arg name="alias" type="s" direction="in"/>
      <arg name="collection" type="o" direction="out"/><arg name="prompt" type="o" direction="out"/>
    </method>
    <method name="SearchItems">
      <arg name="attributes" type="a{ss}" direction="in"/>
      <arg name="unlocked" type="ao" direction="out"/><arg name="locked" type="ao" direction="out"/>
    </method>
    <method name="Unlock">
      <arg name="objects" type="ao" direction="in"/>
      <arg name="unlocked" type="ao" direction="out"/><arg name="prompt" type="o" direction="out"/>
    </method>
    <method name="Lock">
      <arg name="objects" type="ao" direction="in"/>
      <arg name="locked" type="ao" direction="out"/><arg name="prompt" type="o" direction="out"/>
    </method>
    <method name="GetSecrets">
      <arg name="items" type="ao" direction="in"/><arg name="session" type="o" direction="in"/>
      <arg name="secrets" type="a{o(oayays)}" direction="out"/>
    </method>
    <method name="ReadAlias">
      <arg name="name" type="s" direction="in"/><arg name="collection" type="o" direction="out"/>
    </method>
    <method name="SetAlias">
      <arg name="name" type="s" direction="in"/><arg name="collection" type="o" direction="in"/>
    </method>
    <property name="Collections" type="ao" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Session">
    <method name="Close"/>
  </interface>
  <interface name="org.freedesktop.Secret.Prompt">
    <method name="Prompt"><arg name="window-id" type="s" direction="in"/></method>
    <method name="Dismiss"/>
    <signal name="Completed"><arg name="dismissed" type="b"/><arg name="result" type="v"/></signal>
  </interface>
  <interface name="org.freedesktop.Secret.Collection">
    <method name="CreateItem">
      <arg name="properties" type="a{sv}" direction="in"/><arg name="secret" type="(oayays)" direction="in"/>
      <arg name="replace" type="b" direction="in"/>
      <arg name="item" type="o" direction="out"/><arg name="prompt" type="o" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.Secret.Item">
    <property name="Locked" type="b" access="read"/>
    <property name="Attributes" type="a{ss}" access="read"/>
    <property name="Label" type="s" access="read"/>
    <property name="Created" type="t" access="read"/>
    <property name="Modified" type="t" access="read"/>
  </interface>
</node>)xml";

// The bytes of an "ay" value.
std::string bytesOf(GVariant* value) {
    // For an empty array the data pointer may be null, hence the "" with size 0.
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_variant_get_fixed_array(value, &size, 1));
    return std::string(data ? data : "", size);
}

// The result is a floating reference; the builder that receives it in GetSecrets takes it over.
GVariant* byteArray(const std::string& bytes) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}

}  // namespace

// Shared through a shared_ptr, while the service thread gets a raw pointer. The destructor joins
// that thread before the State can be freed.
struct FakeSecretService::State {
    // An item of the keyring: its account, secret and whether its keyring is locked.
    struct Item {
        std::string path;
        std::string account;
        std::string secret;
        // A locked item is listed under "locked" by SearchItems and skipped by GetSecrets until an
        // unlock prompt is granted.
        bool locked = false;
    };

    // Copied in by the constructor and only read afterwards.
    Keyring keyring;
    std::vector<Item> items;  // touched on the service's thread, read under `mutex`
    // Parsed by run(). registerItem looks up the Item interface in it, so no item can be
    // registered before run() has set it.
    GDBusNodeInfo* node = nullptr;
    // Counts the Unlock calls that named a locked item and were therefore given the unlock prompt.
    int unlocksAsked = 0;
    mutable std::mutex mutex;
    std::condition_variable started;
    // The constructor waits for `done`. `ready` then says whether the bus name was obtained.
    bool done = false;  // the start has succeeded or failed
    bool ready = false;
    // Member names in order of arrival, including calls on alias paths that the bus library
    // refuses (see onMessage).
    std::vector<std::string> calls;
    std::vector<std::string> accounts;
    // Monotonic time of the first recorded call, in microseconds; empty until a call arrives.
    std::optional<long long> firstCallAt;
    int promptsShown = 0;
    int promptsDismissed = 0;
    // Set by run() under `mutex` before finishStart, so both are known by the time the constructor
    // returns and the destructor can reach the loop.
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;

    // Runs both on the service thread and on the connection's worker thread, which calls
    // onMessage, so everything happens under the lock. The time is taken only while `calls` is
    // empty: tv_sec 12 and tv_nsec 345678000 give 12*1000000 + 345678 = 12345678.
    void record(const std::string& member, const std::optional<std::string>& account = std::nullopt) {
        std::lock_guard lock(mutex);
        if (calls.empty()) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            firstCallAt = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
        }
        calls.push_back(member);
        if (account) accounts.push_back(*account);
    }

    // Wakes the constructor, which waits on `done`, whichever way the start ended.
    void finishStart(bool ok) {
        std::lock_guard lock(mutex);
        ready = ok;
        done = true;
        started.notify_all();
    }

    // Linear searches that return pointers into `items`. These stay valid only while the caller
    // holds `mutex` and `items` does not grow.
    Item* itemAt(const std::string& path) {
        for (Item& item : items)
            if (item.path == path) return &item;
        return nullptr;
    }
    // Returns the first item with that account. An empty name matches an item that was stored
    // without an account attribute.
    Item* itemOf(const std::string& account) {
        for (Item& item : items)
            if (item.account == account) return &item;
        return nullptr;
    }
    void registerItem(GDBusConnection* connection, const std::string& path);
    static const GDBusInterfaceVTable* vtable();

    // Every call is recorded first, then dispatched by member name alone, whatever its object or
    // interface. The one exception is Prompt, whose answer depends on the path.
    static void onMethod(GDBusConnection* connection, const char*, const char* objectPath, const char* interface,
                         const char* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* state = static_cast<State*>(data);
        const std::string path(objectPath);
        const std::string name(method);
        if (name == "SearchItems") {
            // Only the "account" attribute is taken from the search. It is kept for
            // searchedAccounts() even when no item has it.
            GVariant* attributes = g_variant_get_child_value(parameters, 0);
            const char* account = nullptr;
            std::optional<std::string> found;
            if (g_variant_lookup(attributes, "account", "&s", &account)) found = account;
            g_variant_unref(attributes);
            state->record(name, found);
        } else {
            state->record(name);
        }
        if (name == "OpenSession") {
            const char* algorithm = nullptr;
            g_variant_get_child(parameters, 0, "&s", &algorithm);
            // Only the plain algorithm is accepted; any key-exchange algorithm gets NotSupported.
            // The plain output is an empty string, since there is no key to exchange.
            if (std::string(algorithm) != "plain") {
                g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                                           "only plain sessions");
                return;
            }
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(vo)", g_variant_new_string(""), kSessionPath));
        } else if (name == "SearchItems") {
            // With failingSearches set, the call is still recorded above but always fails.
            if (state->keyring.failingSearches) {
                g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                           "The keyring failed to search its items.");
                return;
            }
            GVariant* attributes = g_variant_get_child_value(parameters, 0);
            const char* account = nullptr;
            std::lock_guard lock(state->mutex);
            // Items are found by account alone, and other attributes are ignored. A search without
            // an account returns two empty lists.
            const Item* item = g_variant_lookup(attributes, "account", "&s", &account) ? state->itemOf(account) : nullptr;
            g_variant_unref(attributes);
            GVariantBuilder unlocked, locked;
            g_variant_builder_init(&unlocked, G_VARIANT_TYPE("ao"));
            g_variant_builder_init(&locked, G_VARIANT_TYPE("ao"));
            if (item) g_variant_builder_add(item->locked ? &locked : &unlocked, "o", item->path.c_str());
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(aoao)", &unlocked, &locked));
        } else if (name == "GetSecrets") {
            GVariantIter* asked = nullptr;
            const char* session = nullptr;
            // "&o" borrows the session path from `parameters`, which outlives its use in the loop.
            g_variant_get(parameters, "(ao&o)", &asked, &session);
            GVariantBuilder secrets;
            g_variant_builder_init(&secrets, G_VARIANT_TYPE("a{o(oayays)}"));
            const char* itemPath = nullptr;
            std::lock_guard lock(state->mutex);
            while (g_variant_iter_next(asked, "&o", &itemPath)) {
                const Item* item = state->itemAt(itemPath);
                // Unknown or locked items are left out of the answer without an error.
                if (!item || item->locked) continue;
                g_variant_builder_add(&secrets, "{o(o@ay@ays)}", itemPath, session, byteArray(""), byteArray(item->secret),
                                      "text/plain");
            }
            g_variant_iter_free(asked);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{o(oayays)})", &secrets));
        } else if (name == "CreateItem") {
            // The secret tuple is (session, parameters, value, content type); child 2 is the value
            // bytes. The `replace` flag is not read: an existing item for the account is always
            // overwritten.
            GVariant* properties = g_variant_get_child_value(parameters, 0);
            GVariant* secret = g_variant_get_child_value(parameters, 1);
            GVariant* attributes = g_variant_lookup_value(properties, "org.freedesktop.Secret.Item.Attributes", G_VARIANT_TYPE("a{ss}"));
            const char* account = nullptr;
            std::string accountName;
            if (attributes && g_variant_lookup(attributes, "account", "&s", &account)) accountName = account;
            GVariant* value = g_variant_get_child_value(secret, 2);
            const std::string text = bytesOf(value);
            g_variant_unref(value);
            if (attributes) g_variant_unref(attributes);
            g_variant_unref(secret);
            g_variant_unref(properties);
            std::string itemPath;
            {
                std::lock_guard lock(state->mutex);
                // The same account's item is replaced (the item's keyring is unlocked by now).
                if (Item* item = state->itemOf(accountName)) {
                    item->secret = text;
                    item->locked = false;
                    itemPath = item->path;
                } else {
                    // Paths are numbered from 1 by count: the first new item is
                    // ".../collection/login/1", or ".../login/2" when a locked item was seeded.
                    itemPath = kItemPathPrefix + std::to_string(state->items.size() + 1);
                    state->items.push_back({itemPath, accountName, text, false});
                }
            }
            // Registration happens after the lock is released, so later property reads on the new
            // path find the item. The "/" prompt tells the caller no prompt is needed.
            state->registerItem(connection, itemPath);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(oo)", itemPath.c_str(), "/"));
        } else if (name == "ReadAlias") {
            // Every alias reads as "/", meaning no collection is known under it.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", "/"));
        } else if (name == "CreateCollection") {
            // "Choose password for new keyring": the prompt waits for a user who never comes.
            {
                // Counted as shown. The Prompt call on kPromptPath falls to the final branch and
                // never emits Completed, so a caller waits until it calls Dismiss.
                std::lock_guard lock(state->mutex);
                ++state->promptsShown;
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(oo)", "/", kPromptPath));
        } else if (name == "Unlock") {
            // A locked item asks its user (the unlock prompt); anything else is unlocked as it is.
            GVariant* objects = g_variant_get_child_value(parameters, 0);
            bool asks = false;
            {
                std::lock_guard lock(state->mutex);
                GVariantIter iter;
                g_variant_iter_init(&iter, objects);
                const char* object = nullptr;
                while (g_variant_iter_next(&iter, "&o", &object)) {
                    if (const Item* item = state->itemAt(object); item && item->locked) asks = true;
                }
                // One count per Unlock call, however many locked items it names.
                if (asks) ++state->unlocksAsked;
            }
            if (asks) {
                g_variant_unref(objects);
                // The nullptr stands for an empty array. No object is reported unlocked yet; the
                // caller must call Prompt on kUnlockPromptPath.
                g_dbus_method_invocation_return_value(invocation, g_variant_new("(aoo)", nullptr, kUnlockPromptPath));
            } else {
                // With nothing locked, the objects come back as unlocked and the prompt is "/".
                g_dbus_method_invocation_return_value(invocation, g_variant_new("(@aoo)", objects, "/"));
            }
        } else if (name == "Lock") {
            GVariant* objects = g_variant_get_child_value(parameters, 0);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(@aoo)", objects, "/"));
        } else if (name == "Prompt" && path == kUnlockPromptPath) {
            // The user answers at once: the keyring unlocked (its items listed), or the prompt dismissed.
            g_dbus_method_invocation_return_value(invocation, nullptr);
            GVariantBuilder unlocked;
            g_variant_builder_init(&unlocked, G_VARIANT_TYPE("ao"));
            const bool granted = state->keyring.unlockGranted;
            // A grant unlocks every locked item, not only those named in the Unlock call, and
            // lists each of them.
            if (granted) {
                std::lock_guard lock(state->mutex);
                for (Item& item : state->items) {
                    if (!item.locked) continue;
                    item.locked = false;
                    g_variant_builder_add(&unlocked, "o", item.path.c_str());
                }
            }
            // Dismissed, the result is the empty list of what was unlocked, as the daemon sends it.
            g_dbus_connection_emit_signal(connection, nullptr, kUnlockPromptPath, interface, "Completed",
                                          g_variant_new("(bv)", !granted, g_variant_builder_end(&unlocked)), nullptr);
        } else if (name == "Dismiss") {
            {
                std::lock_guard lock(state->mutex);
                ++state->promptsDismissed;
            }
            // The signal is emitted on whichever prompt was dismissed, with dismissed set to true
            // and an empty result.
            g_dbus_connection_emit_signal(connection, nullptr, objectPath, interface, "Completed",
                                          g_variant_new("(bv)", TRUE, g_variant_new_string("")), nullptr);
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else {
            // SetAlias, Close, and Prompt, which is answered at once while the prompt stays open.
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    // Item properties are answered from the item at the object path. Any other interface asks only
    // for the service's Collections.
    static GVariant* onGetProperty(GDBusConnection*, const char*, const char* objectPath, const char* interface,
                                   const char* property, GError**, gpointer data) {
        auto* state = static_cast<State*>(data);
        if (std::string(interface) != "org.freedesktop.Secret.Item") return g_variant_new_objv(nullptr, 0);  // Collections: none
        std::lock_guard lock(state->mutex);
        const Item* item = state->itemAt(objectPath);
        // A path with no item gets no value.
        if (!item) return nullptr;
        const std::string name(property);
        if (name == "Locked") return g_variant_new_boolean(item->locked);
        if (name == "Label") return g_variant_new_string(("Welmora: " + item->account).c_str());
        if (name == "Created" || name == "Modified") return g_variant_new_uint64(0);
        // Any remaining property, which the interface limits to Attributes, is the schema and the
        // account.
        GVariantBuilder attributes;
        g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&attributes, "{ss}", "xdg:schema", kSchema);
        g_variant_builder_add(&attributes, "{ss}", "account", item->account.c_str());
        return g_variant_builder_end(&attributes);
    }

    // Calls to objects the service does not have (an item created in a collection that does not
    // exist) are recorded too; the bus library refuses them.
    static GDBusMessage* onMessage(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
        // Filters run on the connection's worker thread, not the service thread. Messages are
        // passed on unchanged, so dispatch goes on as usual.
        if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            const char* path = g_dbus_message_get_path(message);
            // (A default keyring is an object of the service, whose calls are recorded as it answers them.)
            auto* state = static_cast<State*>(data);
            // When a default keyring is exported, onMethod records its calls. Recording them here
            // too would count them twice.
            if (path && std::string(path).find("/org/freedesktop/secrets/aliases/") == 0 && !state->keyring.defaultKeyring) {
                state->record(g_dbus_message_get_member(message));
            }
        }
        return message;
    }

    // With an empty address, because no daemon was started, no connection is made, and the start
    // finishes with `ready` false.
    void run(const std::string& address) {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        GError* error = nullptr;
        GDBusConnection* connection =
            !address.empty() ? g_dbus_connection_new_for_address_sync(
                          address.c_str(),
                          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                          nullptr, nullptr, &error)
                    : nullptr;
        g_clear_error(&error);
        node = g_dbus_node_info_new_for_xml(kInterfaces, nullptr);
        bool owned = false;
        if (connection && node) {
            g_dbus_connection_add_filter(connection, onMessage, this, nullptr);
            std::vector<std::pair<const char*, const char*>> objects = {{kServicePath, "org.freedesktop.Secret.Service"},
                                                                        {kSessionPath, "org.freedesktop.Secret.Session"},
                                                                        {kPromptPath, "org.freedesktop.Secret.Prompt"},
                                                                        {kUnlockPromptPath, "org.freedesktop.Secret.Prompt"}};
            // Only with defaultKeyring is the alias path a real object that can take CreateItem;
            // otherwise calls to it are refused and recorded by onMessage.
            if (keyring.defaultKeyring) objects.emplace_back(kDefaultAliasPath, "org.freedesktop.Secret.Collection");
            for (const auto& [path, name] : objects) {
                g_dbus_connection_register_object(connection, path, g_dbus_node_info_lookup_interface(node, name), vtable(),
                                                  this, nullptr, nullptr);
            }
            // Items that exist before the start, such as a seeded locked item, are exported here,
            // before the name is requested.
            for (const Item& item : items) registerItem(connection, item.path);
            // 4: do not queue; 1 in the answer: the name is ours.
            GVariant* reply = g_dbus_connection_call_sync(
                connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.secrets", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
                nullptr, &error);
            g_clear_error(&error);
            if (reply) {
                guint32 answer = 0;
                g_variant_get(reply, "(u)", &answer);
                owned = answer == 1;
                g_variant_unref(reply);
            }
        }
        // The loop is created and published even when the name was not obtained. The destructor
        // then finds a loop to quit, although run() has already returned.
        GMainLoop* mainLoop = g_main_loop_new(context, FALSE);
        {
            std::lock_guard lock(mutex);
            loop = mainLoop;
            this->context = context;
        }
        finishStart(owned);
        // The loop runs only when this process became the primary owner of the name. Otherwise
        // cleanup follows at once.
        if (owned) g_main_loop_run(mainLoop);
        if (connection) {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        if (node) g_dbus_node_info_unref(node);
        g_main_loop_unref(mainLoop);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }
};

// One read-only table serves every object, since no property setter is given.
const GDBusInterfaceVTable* FakeSecretService::State::vtable() {
    static const GDBusInterfaceVTable table = {onMethod, onGetProperty, nullptr, {}};
    return &table;
}

void FakeSecretService::State::registerItem(GDBusConnection* connection, const std::string& path) {
    // Registered once per path; a second registration of the same path fails harmlessly.
    g_dbus_connection_register_object(connection, path.c_str(),
                                      g_dbus_node_info_lookup_interface(node, "org.freedesktop.Secret.Item"), vtable(), this,
                                      nullptr, nullptr);
}

FakeSecretService::FakeSecretService() : FakeSecretService(Keyring{}) {}

// A locked item is seeded before the thread starts, so run() registers it at once.
FakeSecretService::FakeSecretService(Keyring keyring) : state_(std::make_shared<State>()) {
    state_->keyring = keyring;
    if (keyring.lockedItem)
        state_->items.push_back({std::string(kItemPathPrefix) + "1", keyring.lockedItem->first, keyring.lockedItem->second, true});
    // The bus daemon forks into the background and prints its address and process id.
    if (auto daemon = welmora::process::findInPath("dbus-daemon")) {
        // The daemon prints its address on the first line, then its process id. A missing daemon,
        // a failed run or unreadable output leaves the address empty and the pid 0.
        const auto started =
            welmora::process::run(*daemon, {"--session", "--fork", "--print-address=1", "--print-pid=1"});
        std::istringstream lines(started.output);
        if (!started.succeeded() || !std::getline(lines, busAddress_) || !(lines >> busPid_)) {
            busAddress_.clear();
            busPid_ = 0;
        }
    }
    // The thread gets a raw State pointer and its own copy of the address. The constructor returns
    // only once the start has finished, whether or not it succeeded.
    state_->thread = std::thread([state = state_.get(), address = busAddress_] { state->run(address); });
    std::unique_lock lock(state_->mutex);
    state_->started.wait(lock, [this] { return state_->done; });
}

FakeSecretService::~FakeSecretService() {
    {
        // Quits the loop from inside it, so a quit asked before the loop runs is not lost.
        std::lock_guard lock(state_->mutex);
        if (state_->loop) {
            // The idle source is attached to the service thread's context, so that thread itself
            // quits the loop.
            GSource* idle = g_idle_source_new();
            g_source_set_callback(
                idle,
                +[](gpointer loop) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop*>(loop));
                    return G_SOURCE_REMOVE;
                },
                state_->loop, nullptr);
            g_source_attach(idle, state_->context);
            g_source_unref(idle);
        }
    }
    // The join comes before the daemon is signalled, so the connection is closed first. Without a
    // daemon the pid is 0 and nothing is signalled.
    state_->thread.join();
    if (busPid_ > 0) ::kill(busPid_, SIGTERM);
}

const std::string& FakeSecretService::busAddress() const { return busAddress_; }

bool FakeSecretService::ready() const {
    std::lock_guard lock(state_->mutex);
    return state_->ready;
}

// The getters return copies taken under the mutex while the service thread keeps changing the
// state.
std::vector<std::string> FakeSecretService::calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
}

std::optional<long long> FakeSecretService::firstCallAt() const {
    std::lock_guard lock(state_->mutex);
    return state_->firstCallAt;
}

std::vector<std::string> FakeSecretService::searchedAccounts() const {
    std::lock_guard lock(state_->mutex);
    return state_->accounts;
}

int FakeSecretService::promptsShown() const {
    std::lock_guard lock(state_->mutex);
    return state_->promptsShown;
}

int FakeSecretService::unlocksAsked() const {
    std::lock_guard lock(state_->mutex);
    return state_->unlocksAsked;
}

// This is the item's current secret, including one replaced by CreateItem.
std::optional<std::string> FakeSecretService::secretOf(const std::string& account) const {
    std::lock_guard lock(state_->mutex);
    if (const State::Item* item = state_->itemOf(account)) return item->secret;
    return std::nullopt;
}

int FakeSecretService::promptsDismissed() const {
    std::lock_guard lock(state_->mutex);
    return state_->promptsDismissed;
}

// Polls every 100 ms, 600 times (about 60 seconds), and then checks once more. It returns false
// only if that last check fails too.
bool FakeSecretService::waitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 600; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

}  // namespace welmora::testing
