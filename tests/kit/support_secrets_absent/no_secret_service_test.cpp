// Without a Secret Service (the session bus address leads nowhere, as on a headless machine):
// loads find nothing and stores fail; nothing falls back to a file.
#include "kit/support_secrets/secrets.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

class NoSessionBus : public ::testing::Environment {
public:
    void SetUp() override {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home_.path() / "no-bus").string()).c_str(), 1);
        ::setenv("HOME", home_.path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home_.path() / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home_.path() / "config").c_str(), 1);
        ::unsetenv("DISPLAY");
    }
    const std::filesystem::path& home() const { return home_.path(); }

private:
    welmora::testing::TempDir home_;
};

NoSessionBus* const noBus = static_cast<NoSessionBus*>(::testing::AddGlobalTestEnvironment(new NoSessionBus));

}  // namespace

TEST(SecretServiceStore, WithoutAServiceLoadsFindNothingAndStoresFail) {
    welmora::SecretServiceStore store;
    EXPECT_FALSE(store.save("sk-test-secret", "welmora-test-a"));
    // The failed store says why, in the words of the D-Bus connection that could not be made.
    const std::string why = store.lastFailure();
    EXPECT_NE(why.find("Could not connect"), std::string::npos) << why;
    EXPECT_FALSE(store.load("welmora-test-a").has_value());
    EXPECT_FALSE(store.remove("welmora-test-a"));
    // Nothing was written anywhere under the home folder.
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(noBus->home())) {
        if (entry.is_regular_file()) ++files;
    }
    EXPECT_EQ(files, 0u);
}
