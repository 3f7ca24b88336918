// The publish panel's edits of the repository, branch and token: published at once, stored for
// the open vault (an empty token removes its secret item), kept in memory only while no vault is
// open; and what the panel shows about GitHub sign-in.
#include "publish_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

using namespace welmora;
using welmora::testing::PublishFixture;

// Reads the whole file byte for byte, so two readings of an unchanged file compare equal; a file
// that cannot be opened reads as an empty string.
std::string readFileText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each edit is checked in publishConfig at once, and again after a restart in the store (repo,
// branch) and in the secret store (token), both keyed by the vault's ID.
TEST(PublishEdits, AreStoredForTheOpenVaultAtOnce) {
    PublishFixture f;
    ASSERT_TRUE(f.openAndWait(f.vaultRoot()));
    // Drops the changes heard while opening, so the count below sees only the repo edit, which
    // must report exactly one config change.
    f.publishChanges.clear();

    f.model->publishing().setPublishRepo("o");
    EXPECT_EQ(f.model->publishing().publishConfig().repo, "o");
    EXPECT_EQ(f.count(PublishingStore::Change::config), 1u);
    f.model->publishing().setPublishBranch("main");
    f.model->publishing().setPublishToken(" ");
    // The token is not trimmed: a token of one space already makes a repo, branch and token config
    // ready.
    EXPECT_TRUE(f.model->publishing().publishConfig().isReady()) << "a single space counts as a token";
    f.model->publishing().setPublishToken("ghp_typed");
    EXPECT_EQ(f.model->publishing().publishConfig().vaultID, f.vaultID());

    f.restart();  // the writes still waiting are made before the old model goes
    PublishConfig stored = f.store().load(f.vaultID());
    EXPECT_EQ(stored.repo, "o");
    EXPECT_EQ(stored.branch, "main");
    EXPECT_EQ(f.secrets->load(publishTokenAccount(f.vaultID())), "ghp_typed");

    // Clearing the token removes the secret item.
    ASSERT_TRUE(f.openAndWait(f.vaultRoot()));
    // After reopening, the token comes back from the secret item written before the restart.
    EXPECT_EQ(f.model->publishing().publishConfig().token, "ghp_typed");
    // An empty token removes the secret item, while the repo stays stored in the preferences.
    f.model->publishing().setPublishToken("");
    f.restart();
    EXPECT_EQ(f.secrets->load(publishTokenAccount(f.vaultID())), std::nullopt);
    EXPECT_EQ(f.store().load(f.vaultID()).repo, "o");
}

// With no vault open, the edits show in publishConfig under an empty vault ID, but nothing reaches
// the preferences file or a secret item.
TEST(PublishEdits, WithoutAVaultStayInMemory) {
    PublishFixture f;
    // Snapshot taken before any edit; after the restart the file must still read exactly the same.
    const std::string before = readFileText(f.preferencesFile());
    f.model->publishing().setPublishRepo("octo/site");
    f.model->publishing().setPublishBranch("pages");
    f.model->publishing().setPublishToken("ghp_nowhere");
    EXPECT_EQ(f.model->publishing().publishConfig(), PublishConfig("", "octo/site", "pages", "ghp_nowhere"));

    f.restart();
    EXPECT_EQ(readFileText(f.preferencesFile()), before);
    EXPECT_EQ(f.secrets->load(publishTokenAccount("")), std::nullopt);
    // A restart loses the in-memory edits, and the defaults show: no repo, branch gh-pages, no
    // token.
    EXPECT_EQ(f.model->publishing().publishConfig(), PublishConfig("", "", "gh-pages", ""));

    // A vault opened afterwards shows its own settings.
    f.model->publishing().setPublishRepo("octo/site");
    // Opening a vault replaces the repo typed while none was open with that vault's own stored,
    // empty settings.
    ASSERT_TRUE(f.openAndWait(f.vaultRoot()));
    EXPECT_EQ(f.model->publishing().publishConfig(), PublishConfig(f.vaultID(), "", "gh-pages", ""));
}

// Each case sets the environment before restarting, so the model checked is one created under that
// environment.
TEST(PublishEdits, SignInSetupAndDevicePageFollowTheEnvironment) {
    struct Case {
        const char* name;
        std::map<std::string, std::string, std::less<>> environment;
        bool configured;
        std::string page;
    };
    // The client ID alone decides whether sign-in is configured, and an empty one counts as unset;
    // the URL alone decides the device page, which keeps its host, port and path, drops its scheme
    // even in capitals, and gains no double slash from a trailing one.
    const Case cases[] = {
        {"nothing set", {}, false, "github.com/login/device"},
        {"a client id", {{"WELMORA_GITHUB_CLIENT_ID", "Iv1.0123456789abcdef"}}, true, "github.com/login/device"},
        {"an empty client id", {{"WELMORA_GITHUB_CLIENT_ID", ""}}, false, "github.com/login/device"},
        {"another web address", {{"WELMORA_GITHUB_URL", "http://127.0.0.1:8080/"}}, false,
         "127.0.0.1:8080/login/device"},
        {"a server under a path, in capitals", {{"WELMORA_GITHUB_URL", "HTTPS://git.example.com:8443/github"}},
         false, "git.example.com:8443/github/login/device"},
    };
    for (const auto& c : cases) {
        PublishFixture f;
        f.environment = c.environment;
        f.restart();
        EXPECT_EQ(f.model->publishing().githubSignInConfigured(), c.configured) << c.name;
        EXPECT_EQ(f.model->publishing().githubDevicePage(), c.page) << c.name;
    }
}

}  // namespace
