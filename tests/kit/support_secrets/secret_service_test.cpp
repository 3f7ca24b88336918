// Runs against a real Secret Service: a private session bus and an unlocked keyring daemon
// started for this test program only, in a temporary home.
#include "kit/support/secrets.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <libsecret/secret.h>

#include <csignal>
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

class PrivateKeyring : public ::testing::Environment {
public:
    void SetUp() override {
        home_.emplace();
        std::filesystem::create_directories(home_->path() / "run");
        std::filesystem::permissions(home_->path() / "run", std::filesystem::perms::owner_all);
        std::vector<std::string> env = {
            "HOME=" + home_->path().string(),
            "XDG_DATA_HOME=" + (home_->path() / "data").string(),
            "XDG_CONFIG_HOME=" + (home_->path() / "config").string(),
            "XDG_RUNTIME_DIR=" + (home_->path() / "run").string(),
            "PATH=/usr/bin:/bin",
        };
        // The bus prints its address once it is listening.
        int busOut = -1;
        bus_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, env, nullptr,
                     &busOut);
        std::string address;
        char c;
        while (::read(busOut, &c, 1) == 1 && c != '\n') address.push_back(c);
        ::close(busOut);
        ASSERT_FALSE(address.empty()) << "the private session bus did not start";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);

        // Without --foreground the keyring daemon detaches once it is serving and unlocked, and
        // the first process exits; the daemon itself quits when the bus goes away.
        int keyringIn = -1;
        pid_t keyring = spawn({"gnome-keyring-daemon", "--unlock", "--components=secrets"}, env, &keyringIn, nullptr);
        ASSERT_EQ(::write(keyringIn, "pw", 2), 2);
        ::close(keyringIn);
        int status = 0;
        ASSERT_EQ(::waitpid(keyring, &status, 0), keyring);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the keyring daemon did not start";
    }

    void TearDown() override {
        if (bus_ > 0) {
            ::kill(bus_, SIGTERM);
            ::waitpid(bus_, nullptr, 0);
        }
        home_.reset();
    }

private:
    std::optional<TempDir> home_;
    pid_t bus_ = -1;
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
