// Building the open vault's site into a folder, and deploying it to a fake GitHub on 127.0.0.1
// that takes real pushes into bare repositories: the statuses in order, what is stored for
// which vault, and the staging folder gone on every path.
#include "publish_fixture.hpp"

#include "kit/support/process.hpp"
#include "support/fake_github.hpp"
#include "support/fake_model_server.hpp"
#include "support/scoped_environment.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace welmora;
using welmora::testing::FakeGitHub;
using welmora::testing::PublishFixture;
using welmora::testing::ScopedEnvironment;
using welmora::testing::TempDir;
namespace fs = std::filesystem;
using Status = PublishStatus;

// The single token the fake GitHub is constructed with in the Deploy fixture. The deploy tests
// expect pushes that carry it to succeed and pushes that carry "wrong" to fail.
const std::string kToken = "ghp_model_test_token";

// Every file below `root` with its text, so a test can tell that nothing changed.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    // Keys are paths relative to root, and the map is ordered, so two snapshots of the same tree
    // compare equal however the directory iteration happens to run.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // Only regular files count, so a folder that a build leaves empty, or removes, changes
        // nothing in the comparison.
        if (!entry.is_regular_file()) continue;
        // Binary mode keeps the bytes exactly as stored, so a comparison can't differ only by
        // line-ending translation.
        std::ifstream in(entry.path(), std::ios::binary);
        files[fs::relative(entry.path(), root).string()] =
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return files;
}

// Only entries directly under temp are scanned, not recursively. The Deploy fixture points TMPDIR
// at temp, so an empty result means no folder with this prefix was left behind.
std::vector<std::string> stagingFolders(const fs::path& temp) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(temp)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("welmora-pub-")) names.push_back(name);
    }
    return names;
}

// Asks git for the commit that branch points to inside the bare repository. Trailing newlines are
// stripped so that a full object name is exactly 40 characters, as the deploy test checks.
std::string headOf(const fs::path& bareRepository, const std::string& branch) {
    const auto result = process::run("/usr/bin/git", {"--git-dir=" + bareRepository.string(), "rev-parse", branch});
    std::string head = result.output;
    while (!head.empty() && head.back() == '\n') head.pop_back();
    return head;
}

// Each case builds its target in a fresh TempDir with a fresh fixture. It then compares the two
// statuses and requires the vault, and on refusal the other folder too, to be byte-for-byte
// unchanged.
TEST(PublishToFolder, BuildsTheSiteOrRefusesTheFolder) {
    struct Case {
        const char* name;
        std::function<fs::path(PublishFixture&, const TempDir& other)> folder;
        // For "the vault", for example, the expected status reads "Publish failed: cannot publish
        // to <folder>: it is the vault folder or holds it".
        std::string expected;  // the message after the folder's path; empty: built
        bool home = false;     // the folder is the home folder
    };
    const Case cases[] = {
        {"a new folder", [](PublishFixture&, const TempDir& other) { return other / "out"; }, ""},
        {"an earlier build", [](PublishFixture& f, const TempDir& other) {
             // Builds once and waits, so that the folder then holds an earlier site build. The
             // publish under test must write over it rather than refuse it.
             f.model->publishing().publishToFolder(other / "out");
             f.finished();
             return other / "out";
         }, ""},
        {"the vault", [](PublishFixture& f, const TempDir&) { return f.vaultRoot(); },
         ": it is the vault folder or holds it"},
        {"a folder holding the vault", [](PublishFixture& f, const TempDir&) { return f.vaultDir / "holder"; },
         ": it is the vault folder or holds it"},
        {"a folder of other files", [](PublishFixture&, const TempDir& other) {
             // The snapshot of other is taken after this write, so keep.txt counts as existing
             // content that a refusal must leave in place.
             other.write("mine/keep.txt", "keep me");
             return other / "mine";
         }, ": it holds files that are not an earlier site build"},
        {"the home folder, empty", [](PublishFixture&, const TempDir& other) {
             // The folder exists and is empty. It is refused only because HOME is pointed at it
             // before the model restarts.
             fs::create_directories(other / "home");
             return other / "home";
         }, ": it is your home folder", true},
    };
    // A new TempDir and fixture per case keep one case's output and HOME out of the next.
    for (const auto& c : cases) {
        TempDir other;
        PublishFixture f;
        // Every case gets this HOME, but only the home case actually uses that folder as its
        // target.
        f.environment["HOME"] = (other / "home").string();
        // Restarts the model so that it starts with the changed HOME.
        f.restart();
        ASSERT_TRUE(f.openAndWait(f.vaultRoot())) << c.name;
        // The folder is prepared after the vault is open and before the snapshots, so a case's own
        // setup, such as an earlier build, belongs to the "before" state.
        const fs::path folder = c.folder(f, other);
        const auto vaultBefore = snapshot(f.vaultRoot());
        const auto otherBefore = snapshot(other.path());
        // Drops the statuses from opening, so only this publish's running/finished pair is
        // compared.
        f.statuses.clear();

        f.model->publishing().publishToFolder(folder);
        ASSERT_TRUE(f.finished()) << c.name;

        if (c.expected.empty()) {
            const Status built = Status::success("Built 1 pages (1 images) to " + folder.string());
            EXPECT_EQ(f.statuses, (std::vector<Status>{Status::running("Building site\u2026"), built})) << c.name;
            // search.json is checked as evidence that the site was actually written, not just
            // reported.
            EXPECT_TRUE(fs::is_regular_file(folder / "search.json")) << c.name;
        } else {
            const Status refused = Status::failure("Publish failed: cannot publish to " + folder.string() + c.expected);
            EXPECT_EQ(f.statuses, (std::vector<Status>{Status::running("Building site\u2026"), refused})) << c.name;
            // On refusal nothing under other was written or deleted.
            EXPECT_EQ(snapshot(other.path()), otherBefore) << c.name;
        }
        // In every case the vault is untouched, including when it was itself the target.
        EXPECT_EQ(snapshot(f.vaultRoot()), vaultBefore) << c.name;
    }
}

// A note that names files the vault does not hold: the site leaves them out, and the status
// says so, naming the first with its note and why.
TEST(PublishToFolder, TheStatusSaysWhatTheSiteLeftOut) {
    TempDir other;
    PublishFixture f;
    PublishFixture::write(f.vaultRoot() / "Leaky.md", "---\npublished: true\n---\n![c](.git/config) ![k](keys/id_rsa)\n");
    // The referred files really exist on disk. Leaving them out therefore follows from what counts
    // as part of the vault, not from a missing file.
    fs::create_directories(f.vaultRoot() / ".git");
    fs::create_directories(f.vaultRoot() / "keys");
    PublishFixture::write(f.vaultRoot() / ".git/config", "[remote] token");
    PublishFixture::write(f.vaultRoot() / "keys/id_rsa", "key");
    ASSERT_TRUE(f.openAndWait(f.vaultRoot()));
    f.statuses.clear();
    f.model->publishing().publishToFolder(other / "out");
    ASSERT_TRUE(f.finished());
    // Two pages: the fixture's note plus Leaky.md. The fixture's picture is the one image. Of the
    // two left-out files, only the first is named, with its note and the reason.
    const Status built = Status::success("Built 2 pages (1 images) to " + (other / "out").string() +
                                         "; left out 2 files the notes refer to, such as \".git/config\" in Leaky.md: hidden "
                                         "files and folders are not part of the vault");
    EXPECT_EQ(f.statuses, (std::vector<Status>{Status::running("Building site\u2026"), built}));
    // The vault's own image is still copied.
    EXPECT_TRUE(fs::exists(other / "out/assets/pic.png"));
    // Neither left-out file reaches assets under the names checked here.
    EXPECT_FALSE(fs::exists(other / "out/assets/.git_config"));
    EXPECT_FALSE(fs::exists(other / "out/assets/keys_id_rsa"));
}

// No vault is opened here, so publishing must leave the status idle and create no folder.
TEST(PublishToFolder, WithoutAVaultDoesNothing) {
    TempDir other;
    PublishFixture f;
    f.model->publishing().publishToFolder(other / "out");
    EXPECT_EQ(f.model->publishing().publishStatus(), Status::idle());
    // Not even the output folder is created.
    EXPECT_FALSE(fs::exists(other / "out"));
}

// A finished result belongs to the vault it was made in: opening another vault clears it.
TEST(PublishToFolder, AnotherVaultDoesNotShowThePreviousResult) {
    TempDir other;
    TempDir secondVault;
    PublishFixture::writeVault(secondVault.path());
    PublishFixture f;
    ASSERT_TRUE(f.openAndWait(f.vaultRoot()));
    f.model->publishing().publishToFolder(other / "out");
    ASSERT_TRUE(f.finished());
    // Makes sure there is a success to be cleared before the second vault opens.
    ASSERT_EQ(f.model->publishing().publishStatus().kind, Status::Kind::success);
    ASSERT_TRUE(f.openAndWait(secondVault.path()));
    // Opening another vault resets the status to idle.
    EXPECT_EQ(f.model->publishing().publishStatus(), Status::idle());
}

TEST(PublishToFolder, NotesToEnhanceWithAIAskTheConfiguredModel) {
    using welmora::testing::FakeModelServer;
    struct Case {
        const char* name;
        // std::nullopt unsets ANTHROPIC_API_KEY, so there is no provider key in the environment.
        std::optional<std::string> key;  // the provider's key; none: no provider
        FakeModelServer::Reply reply;
        bool asked;  // the model was asked for a plan
    };
    const Case cases[] = {
        {"a provider", "test-key", FakeModelServer::anthropicAnswer({{"plan", "none"}}), true},
        {"a failing provider", "test-key", FakeModelServer::anthropicFailure(), true},
        {"no provider", std::nullopt, FakeModelServer::anthropicAnswer({{"plan", "none"}}), false},
    };
    for (const auto& c : cases) {
        // The fake replies with c.reply. Its recorded requests tell whether the model was asked at
        // all.
        FakeModelServer fake({c.reply});
        TempDir other;
        PublishFixture f;
        // Points the anthropic provider at the fake. It also unsets WELMORA_ENHANCE_MODEL and
        // WELMORA_LLM_BASE_URL so that values from the surrounding environment cannot change the
        // test.
        f.setEnvironment({{"WELMORA_LLM_PROVIDER", "anthropic"},
                          {"ANTHROPIC_API_KEY", c.key},
                          {"WELMORA_ANTHROPIC_BASE_URL", fake.url()},
                          {"WELMORA_ENHANCE_MODEL", std::nullopt},
                          {"WELMORA_LLM_BASE_URL", std::nullopt}});
        // Restarts so that the model starts with these variables.
        f.restart();
        // The note is written before the vault opens. It is marked published with enhance: ai and
        // has two sections for a plan to work on.
        PublishFixture::write(f.vaultRoot() / "Shown.md",
                              "---\npublished: true\nenhance: ai\n---\n# Shown\n\n## One\n\nFirst.\n\n## Two\n\nSecond.\n");
        ASSERT_TRUE(f.openAndWait(f.vaultRoot())) << c.name;

        f.model->publishing().publishToFolder(other / "out");
        ASSERT_TRUE(f.finished()) << c.name;

        // A plan that fails or says nothing never fails the build.
        EXPECT_EQ(f.model->publishing().publishStatus(), Status::success("Built 1 pages (0 images) to " + (other / "out").string()))
            << c.name;
        // The model is asked exactly when a key is set, whether or not its reply then succeeds.
        EXPECT_EQ(!fake.requests().empty(), c.asked) << c.name;
    }
}

// A vault whose settings name a repository of the fake GitHub, with the temporary folder of
// the process moved into a folder of the test, where staging folders can be counted.
class Deploy : public ::testing::Test {
protected:
    // Members are initialized in declaration order, so TMPDIR already points into temp before
    // github is made. The fixture is emplaced in the body, after both exist.
    Deploy() : temp(), scopedTemp({{"TMPDIR", temp.path().string()}}), github(githubRoot.path(), "octo", kToken) {
        f.emplace();
        // Each entry has the form NAME=value. Splitting at the first '=' lets values that contain
        // '=' through intact.
        for (const std::string& entry : github.environment()) {
            const std::size_t equals = entry.find('=');
            f->environment[entry.substr(0, equals)] = entry.substr(equals + 1);
        }
        // Restarts so that the model starts with the fake GitHub's variables.
        f->restart();
    }

    // Stores the settings and starts a new model that reads them. The old model goes first, so
    // none of its own writes of the preferences file runs meanwhile.
    void configure(const std::string& vaultID, const std::string& repo, const std::string& token) {
        f->model.reset();
        // Settings are stored per vault ID. The test of a vault opened meanwhile saves settings
        // for two IDs this way and loads both back later.
        f->store().save(PublishConfig(vaultID, repo, "gh-pages", token));
        f->restart();
    }

    // Declared first so that it outlives scopedTemp, the fake GitHub and the fixture, all of which
    // may still use TMPDIR when they are destroyed.
    TempDir temp;
    ScopedEnvironment scopedTemp;
    TempDir githubRoot;
    FakeGitHub github;
    // Kept optional so that the fixture is built in the constructor body, only after TMPDIR and
    // the fake GitHub are set.
    std::optional<PublishFixture> f;
};

TEST_F(Deploy, PublishesAndRecordsTheCommit) {
    struct Case {
        const char* name;
        std::string repo;  // a new one, made by the deploy
        FakeGitHub::PagesReply reply;
        std::string verb;
        std::optional<std::string> url;
    };
    // "Published" carries the Pages address as the status's second value; "Deployed" has none.
    const Case cases[] = {
        {"with a Pages address", "site", FakeGitHub::PagesReply::created, "Published", "https://octo.github.io/site/"},
        {"without a Pages address", "plain", FakeGitHub::PagesReply::createdNoURL, "Deployed", std::nullopt},
    };
    for (const auto& c : cases) {
        github.setPagesReply(c.reply);
        // Each case names a new repository, so no case finds another case's gh-pages branch.
        configure(f->vaultID(), "octo/" + c.repo, kToken);
        ASSERT_TRUE(f->openAndWait(f->vaultRoot())) << c.name;
        f->statuses.clear();

        f->model->publishing().deployToGitHub();
        ASSERT_TRUE(f->finished()) << c.name;

        // The commit is read straight from the fake's bare repository, independently of what the
        // model reports.
        const std::string commit = headOf(github.repository("octo", c.repo), "gh-pages");
        // Anything other than a full 40-character name means the branch was not pushed.
        ASSERT_EQ(commit.size(), 40u) << c.name;
        const Status done =
            Status::success(c.verb + " 1 pages to octo/" + c.repo + " (" + commit.substr(0, 7) + ")", c.url);
        EXPECT_EQ(f->statuses, (std::vector<Status>{Status::running("Building site\u2026"),
                                                    Status::running("Publishing to octo/" + c.repo + "\u2026"), done}))
            << c.name;
        EXPECT_EQ(f->model->publishing().publishConfig().lastCommit, commit) << c.name;
        EXPECT_TRUE(f->model->publishing().publishConfig().lastDeployedAt.has_value()) << c.name;
        // The staging folder is gone after a successful deploy.
        EXPECT_EQ(stagingFolders(temp.path()), std::vector<std::string>()) << c.name;

        // Stored as well: the next start reads them back.
        f->restart();
        const PublishConfig stored = f->store().load(f->vaultID());
        EXPECT_EQ(stored.lastCommit, commit) << c.name;
        EXPECT_TRUE(stored.lastDeployedAt.has_value()) << c.name;
        EXPECT_EQ(stored.token, kToken) << c.name;
    }
}

TEST_F(Deploy, FailuresLeaveNoStagingFolder) {
    struct Case {
        const char* name;
        std::string repo;
        std::string token;
        std::function<void(FakeGitHub&)> setup;
        std::vector<Status> statuses;  // the last one's message is a prefix
    };
    // The first two cases fail before any build, with one status. The last two fail after building
    // and publishing have started.
    const Case cases[] = {
        {"no token", "octo/site", "", [](FakeGitHub&) {},
         {Status::failure("Set repo and token before deploying")}},
        {"no repository", "", kToken, [](FakeGitHub&) {}, {Status::failure("Set repo and token before deploying")}},
        {"a push that fails", "octo/gone", kToken,
         [](FakeGitHub& hub) {
             // Known to the REST side, missing on disk: the push is refused.
             hub.addRepository("octo", "gone");
             // Removes the bare repository from disk while the fake keeps its record of it.
             fs::remove_all(hub.repository("octo", "gone"));
         },
         {Status::running("Building site\u2026"), Status::running("Publishing to octo/gone\u2026"),
          Status::failure("Deploy failed: ")}},
        {"a token GitHub refuses", "octo/site", "wrong", [](FakeGitHub&) {},
         {Status::running("Building site\u2026"), Status::running("Publishing to octo/site\u2026"),
          Status::failure("Deploy failed: ")}},
    };
    for (const auto& c : cases) {
        // Setup acts on the shared fake. "gone" stays registered for the later cases, which use
        // other repositories.
        c.setup(github);
        configure(f->vaultID(), c.repo, c.token);
        ASSERT_TRUE(f->openAndWait(f->vaultRoot())) << c.name;
        f->statuses.clear();

        f->model->publishing().deployToGitHub();
        ASSERT_TRUE(f->finished()) << c.name;

        // Requires equal counts first, so the indexing below stays in range.
        ASSERT_EQ(f->statuses.size(), c.statuses.size()) << c.name;
        // All statuses but the last are compared whole. The last is checked only by kind and
        // prefix, since the text after the prefix is not fixed by the test.
        for (std::size_t i = 0; i + 1 < c.statuses.size(); ++i) EXPECT_EQ(f->statuses[i], c.statuses[i]) << c.name;
        EXPECT_EQ(f->statuses.back().kind, Status::Kind::failure) << c.name;
        EXPECT_TRUE(f->statuses.back().message.starts_with(c.statuses.back().message))
            << c.name << ": " << f->statuses.back().message;
        // A failed deploy records no commit.
        EXPECT_EQ(f->model->publishing().publishConfig().lastCommit, std::nullopt) << c.name;
        // No staging folder is left on any failure path, including the ones that stop before
        // building.
        EXPECT_EQ(stagingFolders(temp.path()), std::vector<std::string>()) << c.name;
    }
}

TEST_F(Deploy, AModelThatGoesMidPushEndsGitAndRemovesItsStagingFolder) {
    // The repository's hook marks that the push has arrived, then holds it until released.
    github.addRepository("octo", "site");
    // A bare repository runs its pre-receive hook when a push arrives, before it accepts the push.
    const fs::path hook = github.repository("octo", "site") / "hooks/pre-receive";
    const fs::path arrived = temp / "arrived";
    const fs::path release = temp / "release";
    // The script creates arrived, polls every 50 ms until release exists, then exits 1 so the push
    // is refused.
    PublishFixture::write(hook, "#!/bin/sh\n: > '" + arrived.string() + "'\nwhile [ ! -e '" + release.string() +
                                    "' ]; do sleep 0.05; done\nexit 1\n");
    // owner_all makes the hook executable so that git will run it.
    fs::permissions(hook, fs::perms::owner_all);
    configure(f->vaultID(), "octo/site", kToken);
    ASSERT_TRUE(f->openAndWait(f->vaultRoot()));

    // The deploy runs off this thread. The loop that follows blocks until the hook signals that
    // the push has reached it.
    f->model->publishing().deployToGitHub();
    while (!fs::exists(arrived)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Returns only once the push has been ended and the deploy's thread joined.
    f->model.reset();
    // The staging folder is already gone when the reset returns.
    EXPECT_EQ(stagingFolders(temp.path()), std::vector<std::string>());
    // Lets the hook's loop end so its shell process exits instead of polling forever.
    PublishFixture::write(release, "");
}

TEST_F(Deploy, AVaultOpenedMeanwhileGetsNoneOfItsResults) {
    TempDir otherVault;
    PublishFixture::writeVault(otherVault.path());
    // The ID is derived from the path; the check after opening confirms the model reports the same
    // one.
    const std::string otherID = PublishConfig::vaultIDFor(otherVault.path());
    configure(f->vaultID(), "octo/site", kToken);
    // Settings for the second vault are saved next to the first vault's.
    configure(otherID, "octo/other", "other-token");
    ASSERT_TRUE(f->openAndWait(f->vaultRoot()));

    // The deploy waits after its push; the main queue wakes then, so the test's wait sees it.
    github.holdPages([this] { f->main.post([] {}); });
    f->model->publishing().deployToGitHub();
    // Waits until the push is done and the deploy is held at its Pages request.
    ASSERT_TRUE(f->until([&] { return github.pagesWaiting(); }));
    // Switches vaults while the deploy is still held.
    ASSERT_TRUE(f->openAndWait(otherVault.path()));
    ASSERT_EQ(f->model->vaultID(), otherID);
    github.releasePages();
    ASSERT_TRUE(f->finished());
    // The status still reports the deploy to octo/site once it finishes.
    EXPECT_TRUE(f->model->publishing().publishStatus().message.starts_with("Published 1 pages to octo/site ("));

    const std::string commit = headOf(github.repository("octo", "site"), "gh-pages");
    // The open vault's settings are exactly as configured, without the deploy's commit.
    EXPECT_EQ(f->model->publishing().publishConfig(), PublishConfig(otherID, "octo/other", "gh-pages", "other-token"));
    f->restart();
    // The commit is stored under the first vault, where it is read back after a restart.
    EXPECT_EQ(f->store().load(f->vaultID()).lastCommit, commit);
    // The second vault's stored settings are untouched.
    EXPECT_EQ(f->store().load(otherID), PublishConfig(otherID, "octo/other", "gh-pages", "other-token"));
}

}  // namespace
