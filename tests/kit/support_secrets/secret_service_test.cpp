// Runs against a real Secret Service: a private session bus and an unlocked keyring daemon
// started for this test program only, in a temporary home. The daemon's prompts (to unlock its
// keyring) are answered by the mock prompter of the keyring's own library (gcr), as a user would.
#include "kit/support_secrets/secrets.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <csignal>
#include <dlfcn.h>
#include <fcntl.h>
#include <cstdlib>
#include <optional>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using welmora::testing::TempDir;

// Spawns `argv` with `env`, stdin and stdout as pipes (when asked), and returns its pid.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int* stdinWrite,
            int* stdoutRead) {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) throw std::runtime_error("could not start " + argv[0]);
    if (stdinWrite) *stdinWrite = in[1]; else ::close(in[1]);
    if (stdoutRead) *stdoutRead = out[0]; else ::close(out[0]);
    return pid;
}

// Whether `name` has an owner on the bus at `address`.
bool nameHasOwner(const std::string& address, const char* name) {
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(), static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    g_clear_error(&error);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return owned;
}

// The mock prompter of libgcr-base-3 (which the keyring daemon itself links), loaded at run time:
// a prompter on the session bus that answers each prompt as told beforehand. The daemon asks it
// when its environment names it (GNOME_KEYRING_TEST_PROMPTER).
class MockPrompter {
public:
    bool load() {
        library_ = ::dlopen("libgcr-base-3.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!library_) return false;
        start_ = reinterpret_cast<const char* (*)()>(::dlsym(library_, "gcr_mock_prompter_start"));
        stop_ = reinterpret_cast<void (*)()>(::dlsym(library_, "gcr_mock_prompter_stop"));
        passwordOk_ = reinterpret_cast<void (*)(const char*, const char*, ...)>(::dlsym(library_, "gcr_mock_prompter_expect_password_ok"));
        passwordCancel_ = reinterpret_cast<void (*)()>(::dlsym(library_, "gcr_mock_prompter_expect_password_cancel"));
        expecting_ = reinterpret_cast<gboolean (*)()>(::dlsym(library_, "gcr_mock_prompter_is_expecting"));
        return start_ && stop_ && passwordOk_ && passwordCancel_ && expecting_;
    }
    // Starts it on the session bus; its name there.
    std::string start() { return start_(); }
    void stop() { stop_(); }
    // The next prompt is answered with `password`, or cancelled.
    void answerWith(const char* password) { passwordOk_(password, nullptr); }
    void cancelNext() { passwordCancel_(); }
    // An answer told beforehand waits for its prompt.
    bool expecting() const { return expecting_(); }

private:
    void* library_ = nullptr;
    const char* (*start_)() = nullptr;
    void (*stop_)() = nullptr;
    void (*passwordOk_)(const char*, const char*, ...) = nullptr;
    void (*passwordCancel_)() = nullptr;
    gboolean (*expecting_)() = nullptr;
};

MockPrompter prompter;

// The keyring's password, which unlocks it.
constexpr const char* kKeyringPassword = "pw";

class PrivateKeyring : public ::testing::Environment {
public:
    void SetUp() override {
        home_.emplace();
        auto root = home_->path();
        std::filesystem::create_directories(root / "run");
        std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
        // A bus of our own that starts no services on demand, so every process on it is one
        // this test started and stops.
        home_->write("bus.conf",
                     "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                     " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                     "<busconfig><type>session</type><listen>unix:dir=" + (root / "run").string() + "</listen>"
                     "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                     "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        std::vector<std::string> env = {
            "HOME=" + root.string(),
            "XDG_DATA_HOME=" + (root / "data").string(),
            "XDG_CONFIG_HOME=" + (root / "config").string(),
            "XDG_RUNTIME_DIR=" + (root / "run").string(),
            "PATH=/usr/bin:/bin",
        };
        // The bus prints its address once it is listening.
        int busOut = -1;
        bus_ = spawn({"dbus-daemon", "--config-file=" + (root / "bus.conf").string(), "--nofork", "--nopidfile",
                      "--print-address=1"},
                     env, nullptr, &busOut);
        std::string address;
        char c;
        while (::read(busOut, &c, 1) == 1 && c != '\n') address.push_back(c);
        ::close(busOut);
        ASSERT_FALSE(address.empty()) << "the private session bus did not start";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
        // The prompter is on the bus before the daemon, which learns its name from its environment.
        ASSERT_TRUE(prompter.load()) << "libgcr-base-3.so.1 (a dependency of gnome-keyring) could not be loaded";
        env.push_back("GNOME_KEYRING_TEST_PROMPTER=" + prompter.start());

        // The keyring daemon stays in the foreground as our child; it is ready once it owns the
        // Secret Service name on the bus.
        int keyringIn = -1;
        keyring_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, env,
                         &keyringIn, nullptr);
        ASSERT_EQ(::write(keyringIn, kKeyringPassword, 2), 2);
        ::close(keyringIn);
        while (!nameHasOwner(address, "org.freedesktop.secrets")) {
            ASSERT_EQ(::waitpid(keyring_, nullptr, WNOHANG), 0) << "the keyring daemon stopped";
            g_usleep(10000);
        }
    }

    void TearDown() override {
        prompter.stop();
        for (pid_t* pid : {&keyring_, &bus_}) {
            if (*pid > 0) {
                ::kill(*pid, SIGTERM);
                ::waitpid(*pid, nullptr, 0);
                *pid = -1;
            }
        }
        home_.reset();
    }

private:
    std::optional<TempDir> home_;
    pid_t bus_ = -1;
    pid_t keyring_ = -1;
};

[[maybe_unused]] auto* const keyring = ::testing::AddGlobalTestEnvironment(new PrivateKeyring);

}  // namespace

TEST(SecretServiceStore, SavesLoadsReplacesAndRemovesPerAccount) {
    welmora::SecretServiceStore store;
    EXPECT_FALSE(store.load("welmora-test-a").has_value());
    EXPECT_TRUE(store.save("first secret", "welmora-test-a"));
    EXPECT_TRUE(store.save("caf\u00e9 key", "welmora-test-b"));
    EXPECT_EQ(store.load("welmora-test-a"), "first secret");
    EXPECT_EQ(store.load("welmora-test-b"), "caf\u00e9 key");

    EXPECT_TRUE(store.save("second secret", "welmora-test-a"));
    EXPECT_EQ(store.load("welmora-test-a"), "second secret");

    EXPECT_TRUE(store.save("", "welmora-test-empty"));
    EXPECT_EQ(store.load("welmora-test-empty"), "");

    EXPECT_TRUE(store.remove("welmora-test-a"));
    EXPECT_FALSE(store.load("welmora-test-a").has_value());
    EXPECT_FALSE(store.remove("welmora-test-a"));
    EXPECT_EQ(store.load("welmora-test-b"), "caf\u00e9 key");
    EXPECT_FALSE(store.save(std::string("\xff\xfe", 2), "welmora-test-c"));
}

TEST(SecretServiceStore, ItemsAreFilteredByTheApplicationSchema) {
    // An item of another application with the same account attribute is not Welmora's.
    welmora::SecretServiceStore store;
    SecretSchema other{};
    other.name = "org.example.Other";
    other.attributes[0] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    ASSERT_TRUE(secret_password_store_sync(&other, SECRET_COLLECTION_DEFAULT, "other", "not ours", nullptr, nullptr,
                                           "account", "shared-account", nullptr));
    EXPECT_FALSE(store.load("shared-account").has_value());
    EXPECT_FALSE(store.remove("shared-account"));
    EXPECT_TRUE(store.save("ours", "shared-account"));
    EXPECT_EQ(store.load("shared-account"), "ours");
}

namespace {

// Calls a method of the Secret Service on the session bus; its answer, or nothing.
GVariant* callService(const char* method, GVariant* parameters) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                  "org.freedesktop.Secret.Service", method, parameters, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    g_object_unref(bus);
    return reply;
}

// Locks the keyring that holds the application's items (the default one).
bool lockDefaultKeyring() {
    GVariant* alias = callService("ReadAlias", g_variant_new("(s)", "default"));
    if (!alias) return false;
    const char* collection = nullptr;
    g_variant_get(alias, "(&o)", &collection);
    const char* objects[] = {collection, nullptr};
    GVariant* locked = callService("Lock", g_variant_new("(^ao)", objects));
    g_variant_unref(alias);
    if (!locked) return false;
    g_variant_unref(locked);
    return true;
}

}  // namespace

// A locked keyring asks its user to unlock it, and the lookup waits for the answer: unlocked, the
// secret is found; the unlock refused, the secret is unreadable, which is not absent (libsecret
// answers a refused unlock as it answers no item). An item that is not there is absent, locked
// keyring or not, and nobody is asked.
TEST(SecretServiceStore, ALockedItemIsUnreadableUntilItsKeyringIsUnlocked) {
    using welmora::SecretLookup;
    welmora::SecretServiceStore store;
    ASSERT_TRUE(store.save("the key agents use", "welmora-test-locked"));
    ASSERT_TRUE(lockDefaultKeyring());

    prompter.cancelNext();
    const SecretLookup refused = store.lookUp("welmora-test-locked");
    EXPECT_FALSE(prompter.expecting()) << "the keyring asked to be unlocked";
    EXPECT_EQ(refused.outcome, SecretLookup::Outcome::unreadable);
    EXPECT_EQ(refused.why, "the keyring is locked");
    EXPECT_FALSE(refused.secret);
    EXPECT_EQ(store.lookUp("welmora-test-nowhere").outcome, SecretLookup::Outcome::absent);

    prompter.answerWith(kKeyringPassword);
    const SecretLookup unlocked = store.lookUp("welmora-test-locked");
    EXPECT_FALSE(prompter.expecting());
    EXPECT_EQ(unlocked.outcome, SecretLookup::Outcome::found);
    EXPECT_EQ(unlocked.secret, "the key agents use");
    EXPECT_EQ(store.lookUp("welmora-test-nowhere").outcome, SecretLookup::Outcome::absent);
}
