// "welmora deploy": the options and the Pages address, then the real program pushing to a local
// bare repository and to a fake GitHub on 127.0.0.1, its refusals and failures, and the private
// staging folder that is gone afterwards on every path.
#include "cli/deploy_command.hpp"

#include "kit/support/files.hpp"
#include "kit/support/process.hpp"
#include "support/fake_github.hpp"
#include "support/local_server.hpp"
#include "support/temp_dir.hpp"
#include "support/welmora_run.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
using welmora::testing::BackgroundWelmora;
using welmora::testing::FakeGitHub;
using welmora::testing::LocalServer;
using welmora::testing::runWelmora;
using welmora::testing::TempDir;

namespace welmora::WelmoraCLI {
namespace {

Environment environmentOf(std::map<std::string, std::string> variables) {
    return [variables](std::string_view name) -> std::optional<std::string> {
        auto it = variables.find(std::string(name));
        if (it == variables.end()) return std::nullopt;
        return it->second;
    };
}

std::string git(const std::vector<std::string>& arguments) {
    auto r = process::run("/usr/bin/git", arguments);
    if (!r.succeeded()) throw std::runtime_error("git failed: " + r.errorOutput);
    return r.output;
}

TEST(DeployOptions, PagesAddressOfARepository) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
        {"sample/blog", "https://sample.github.io/blog"},
        {"Sample/Blog", "https://sample.github.io/Blog"},
        {"Sample/SAMPLE.github.IO", "https://sample.github.io"},
        {"/sample//blog/", "https://sample.github.io/blog"},
        {"sample", std::nullopt},
        {"a/b/c", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [repo, address] : rows) EXPECT_EQ(pagesBaseURL(repo), address) << repo;
}

TEST(DeployOptions, ReadsOptionsTokenAndBaseURL) {
    const Environment withToken = environmentOf({{"GITHUB_TOKEN", "env-token"}});
    DeployOptions github = readDeployOptions({"/v", "--repo", "sample/blog"}, withToken);
    EXPECT_EQ(github.vault, fs::path("/v"));
    EXPECT_EQ(github.token, "env-token");
    EXPECT_EQ(github.baseURL, "https://sample.github.io/blog");
    EXPECT_EQ(github.branch, "gh-pages");
    EXPECT_EQ(github.message, "Publish from Welmora");
    EXPECT_TRUE(github.makePublic);
    EXPECT_FALSE(github.all);

    DeployOptions given = readDeployOptions({"/v", "--repo", "sample/blog", "--token", "flag-token", "--base-url",
                                             "https://x.org", "--branch", "site", "--message", "m", "--contact",
                                             "a@b.c", "--private", "--all"},
                                            withToken);
    EXPECT_EQ(given.token, "flag-token");
    EXPECT_EQ(given.baseURL, "https://x.org");
    EXPECT_EQ(given.branch, "site");
    EXPECT_EQ(given.message, "m");
    EXPECT_EQ(given.contact, "a@b.c");
    EXPECT_FALSE(given.makePublic);
    EXPECT_TRUE(given.all);

    EXPECT_FALSE(readDeployOptions({"/v", "--repo", "sample"}, withToken).baseURL.has_value());
    EXPECT_FALSE(readDeployOptions({"/v", "--remote", "/r.git"}, {}).baseURL.has_value());
    // A variable that is present but empty still counts as a token.
    EXPECT_EQ(readDeployOptions({"/v", "--repo", "a/b"}, environmentOf({{"GITHUB_TOKEN", ""}})).token, "");

    struct Refusal {
        Arguments args;
        std::string message;
    };
    const std::vector<Refusal> refusals = {
        {{"/v", "--repo", "a/b"}, "deploy: --repo needs --token or $GITHUB_TOKEN"},
        {{"/v", "--repo", "a/b", "--remote", "/r.git"}, "deploy: --repo needs --token or $GITHUB_TOKEN"},
        {{"/v"}, "deploy: specify --repo owner/repo (or --remote URL)"},
        {{"/v", "--branch", "main"}, "deploy: specify --repo owner/repo (or --remote URL)"},
    };
    for (const Refusal& refusal : refusals) {
        try {
            readDeployOptions(refusal.args, {});
            ADD_FAILURE() << refusal.message;
        } catch (const UsageError& e) {
            EXPECT_EQ(std::string(e.what()), refusal.message);
        }
    }
    EXPECT_THROW(readDeployOptions({"/v", "--remote", "/r.git", "--force"}, {}), UsageError);
}

class DeployCommandTest : public ::testing::Test {
protected:
    DeployCommandTest() {
        fs::copy(fs::path(WELMORA_FIXTURES_DIR) / "site", dir_ / "vault", fs::copy_options::recursive);
        fs::create_directories(dir_ / "tmp");
        git({"init", "-q", "--bare", (dir_ / "remote.git").string()});
    }

    std::vector<std::string> environment(std::vector<std::string> extra = {}) const {
        extra.push_back("TMPDIR=" + (dir_ / "tmp").string());
        extra.push_back("GIT_CONFIG_NOSYSTEM=1");
        return extra;
    }
    process::Result deploy(std::vector<std::string> args, std::vector<std::string> extra = {}) const {
        args.insert(args.begin(), {"deploy", (dir_ / "vault").string()});
        return runWelmora(args, dir_ / "home", environment(std::move(extra)));
    }
    bool tempIsEmpty() const { return fs::is_empty(dir_ / "tmp"); }

    TempDir dir_;
    // What every deploy of the fixture vault says once its site is built: one of its notes shows
    // a picture outside the vault, which the site leaves out.
    const std::string leftOut_ = "deploy: notes/Big Idea.md: left out \"../../secret.png\": it lies outside the vault\n";
};

TEST_F(DeployCommandTest, PushesToAPlainRemoteAndLeavesNothingBehind) {
    process::Result result = deploy({"--remote", (dir_ / "remote.git").string()});
    ASSERT_EQ(result.exitCode, 0) << result.errorOutput;
    const std::string commit = git({"--git-dir=" + (dir_ / "remote.git").string(), "rev-parse", "gh-pages"});
    EXPECT_EQ(result.output, "Deployed 4 pages to gh-pages (" + commit.substr(0, 7) + ")\n");
    const std::string files = git({"--git-dir=" + (dir_ / "remote.git").string(), "ls-tree", "--name-only", "gh-pages"});
    EXPECT_NE(files.find(".nojekyll\n"), std::string::npos) << files;
    EXPECT_NE(files.find("index.html\n"), std::string::npos) << files;
    EXPECT_TRUE(tempIsEmpty());

    // A branch git would refuse, and a remote that is not there: reported, nothing left behind.
    process::Result badBranch = deploy({"--remote", (dir_ / "remote.git").string(), "--branch", "a..b"});
    EXPECT_EQ(badBranch.exitCode, 1);
    EXPECT_TRUE(badBranch.errorOutput.starts_with(leftOut_ + "deploy failed: ")) << badBranch.errorOutput;
    process::Result missing = deploy({"--remote", (dir_ / "missing.git").string()});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_TRUE(missing.errorOutput.starts_with(leftOut_ + "Pushing the site to gh-pages\u2026\ndeploy failed: ")) << missing.errorOutput;
    EXPECT_TRUE(missing.output.empty());
    EXPECT_TRUE(tempIsEmpty());
}

TEST_F(DeployCommandTest, PublishesToGitHubPages) {
    FakeGitHub github(dir_ / "github", "sample", "ghp_cliToken");
    github.addRepository("sample", "blog");
    std::vector<std::string> env = github.environment();
    env.push_back("GITHUB_TOKEN=ghp_cliToken");
    // With a repository the remote is not used.
    process::Result result = deploy({"--repo", "sample/blog", "--remote", (dir_ / "remote.git").string()}, env);
    ASSERT_EQ(result.exitCode, 0) << result.errorOutput;
    const fs::path repo = github.repository("sample", "blog");
    const std::string commit = git({"--git-dir=" + repo.string(), "rev-parse", "gh-pages"});
    EXPECT_EQ(result.output, "Deployed 4 pages to sample/blog@gh-pages (" + commit.substr(0, 7) +
                                 ")\n  Live: https://sample.github.io/blog/\n");
    EXPECT_EQ(result.errorOutput, leftOut_ + "Pushing the site to sample/blog@gh-pages\u2026\n");
    // The site was built for its Pages address: the sitemap, and the not-found page, which
    // GitHub shows at any depth.
    const std::string sitemap = git({"--git-dir=" + repo.string(), "show", "gh-pages:sitemap.xml"});
    EXPECT_NE(sitemap.find("https://sample.github.io/blog/"), std::string::npos) << sitemap;
    const std::string notFound = git({"--git-dir=" + repo.string(), "show", "gh-pages:404.html"});
    EXPECT_NE(notFound.find("<link rel=\"stylesheet\" href=\"https://sample.github.io/blog/assets/reader.css\">"), std::string::npos)
        << notFound;
    EXPECT_EQ(git({"--git-dir=" + (dir_ / "remote.git").string(), "branch", "--list"}), "");
    EXPECT_TRUE(tempIsEmpty());

    // A token GitHub refuses: the server's message, nothing pushed, no token in the output.
    std::vector<std::string> wrong = github.environment();
    wrong.push_back("GITHUB_TOKEN=ghp_wrongToken");
    process::Result refused = deploy({"--repo", "sample/other"}, wrong);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.errorOutput, leftOut_ + "deploy failed: GitHub API error 401: Bad credentials\n");
    EXPECT_TRUE(tempIsEmpty());
}

TEST_F(DeployCommandTest, UsageRefusalsBuildNothing) {
    struct Row {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string error;
    };
    const std::vector<Row> rows = {
        {{"--repo", "a/b"}, {}, "deploy: --repo needs --token or $GITHUB_TOKEN\n"},
        {{}, {"GITHUB_TOKEN=t"}, "deploy: specify --repo owner/repo (or --remote URL)\n"},
    };
    for (const Row& row : rows) {
        // The program inherits the environment: a token set around the tests would count.
        if (row.env.empty() && std::getenv("GITHUB_TOKEN") != nullptr) continue;
        std::vector<std::string> args = {"deploy", (dir_ / "vault").string()};
        args.insert(args.end(), row.args.begin(), row.args.end());
        process::Result result = runWelmora(args, dir_ / "home", environment(row.env));
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.errorOutput, row.error);
        EXPECT_TRUE(result.output.empty());
    }
    EXPECT_TRUE(tempIsEmpty());
}

// A git server that holds the push until the test lets it go, and looks at the staging folder
// while the deploy is under way.
class HeldPush {
public:
    explicit HeldPush(fs::path temp) : temp_(std::move(temp)) {
        server_.server().Get(".*", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock lock(mutex_);
            for (const auto& entry : fs::directory_iterator(temp_)) {
                struct stat info{};
                if (::stat(entry.path().c_str(), &info) == 0) modes_.push_back(info.st_mode & 07777);
                names_.push_back(entry.path().filename().string());
            }
            arrived_ = true;
            changed_.notify_all();
            changed_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
            res.status = 403;
        });
        server_.start();
    }
    ~HeldPush() { release(); }
    std::string url() const { return server_.url("/owner/site.git"); }
    bool waitForPush() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(120), [this] { return arrived_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    std::vector<unsigned> modes() {
        std::lock_guard lock(mutex_);
        return modes_;
    }
    std::vector<std::string> names() {
        std::lock_guard lock(mutex_);
        return names_;
    }

private:
    fs::path temp_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool arrived_ = false;
    bool released_ = false;
    std::vector<unsigned> modes_;
    std::vector<std::string> names_;
    LocalServer server_;
};

TEST_F(DeployCommandTest, TheStagingFolderIsPrivateAndGoesOnFailureAndOnSignals) {
    {
        HeldPush push(dir_ / "tmp");
        push.release();
        process::Result failed = deploy({"--remote", push.url()});
        EXPECT_EQ(failed.exitCode, 1);
        EXPECT_TRUE(failed.errorOutput.starts_with(leftOut_ + "Pushing the site to gh-pages\u2026\ndeploy failed: ")) << failed.errorOutput;
        // One folder, the staging folder, private to the user; git's working copy is inside it.
        ASSERT_EQ(push.names().size(), 1u);
        EXPECT_TRUE(push.names()[0].starts_with("welmora-pub-")) << push.names()[0];
        EXPECT_EQ(push.names()[0].size(), std::string("welmora-pub-").size() + 36);
        EXPECT_EQ(push.modes(), std::vector<unsigned>{0700});
        EXPECT_TRUE(tempIsEmpty());
    }
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        HeldPush push(dir_ / "tmp");
        BackgroundWelmora running({"deploy", (dir_ / "vault").string(), "--remote", push.url()}, dir_ / "home", environment());
        ASSERT_TRUE(push.waitForPush());
        running.signal(signal);
        EXPECT_EQ(running.wait(), 1) << signal;
        EXPECT_EQ(running.errorOutput(), leftOut_ + "Pushing the site to gh-pages\u2026\ndeploy failed: interrupted\n");
        push.release();
        EXPECT_TRUE(tempIsEmpty()) << signal;
    }
}

// Whether process `pid` has ended: it is gone, or a zombie nobody has reaped yet.
bool processEnded(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const std::size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

TEST_F(DeployCommandTest, AnInterruptedPushEndsGitAndChangesNothing) {
    // The remote's branch holds a commit of its own, and its hook holds every push for two
    // seconds before letting it through.
    const fs::path remote = dir_ / "remote.git";
    git({"init", "-q", "-b", "gh-pages", (dir_ / "seed").string()});
    dir_.write("seed/page.html", "before");
    git({"-C", (dir_ / "seed").string(), "add", "-A"});
    git({"-C", (dir_ / "seed").string(), "-c", "user.email=t@localhost", "-c", "user.name=T", "commit", "-q", "-m", "seed"});
    git({"-C", (dir_ / "seed").string(), "push", "-q", remote.string(), "gh-pages"});
    const std::string before = git({"--git-dir=" + remote.string(), "rev-parse", "gh-pages"});
    // The hook names its process in hook-started (written whole, then renamed into place).
    const fs::path hook = dir_.write("remote.git/hooks/pre-receive",
                                     "#!/bin/sh\necho $$ > '" + (dir_ / "hook-pid").string() + "'\nmv '" +
                                         (dir_ / "hook-pid").string() + "' '" + (dir_ / "hook-started").string() +
                                         "'\nsleep 2\n: > '" + (dir_ / "hook-finished").string() + "'\n");
    fs::permissions(hook, fs::perms::owner_all);

    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        fs::remove(dir_ / "hook-started");
        BackgroundWelmora running({"deploy", (dir_ / "vault").string(), "--remote", remote.string()}, dir_ / "home", environment());
        for (int i = 0; i < 1200 && !fs::exists(dir_ / "hook-started"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(fs::exists(dir_ / "hook-started")) << running.errorOutput();
        running.signal(signal);
        EXPECT_EQ(running.wait(), 1) << signal;
        EXPECT_EQ(running.errorOutput(), leftOut_ + "Pushing the site to gh-pages\u2026\ndeploy failed: interrupted\n") << signal;
        // git, and the hook it started, ended with the deploy: the hook's process is gone (a
        // hook left running would end after its two seconds, having let the push through), and
        // the branch is as it was.
        const pid_t hookPid = std::stoi(files::readFile(dir_ / "hook-started"));
        for (int i = 0; i < 1000 && !processEnded(hookPid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(processEnded(hookPid)) << signal;
        EXPECT_FALSE(fs::exists(dir_ / "hook-finished")) << signal;
        EXPECT_EQ(git({"--git-dir=" + remote.string(), "rev-parse", "gh-pages"}), before) << signal;
        EXPECT_TRUE(tempIsEmpty()) << signal;
    }
}

// Ctrl-C or a hang-up while GitHub answers slowly: no REST call goes out after it, so no
// repository is made, and the deploy ends without waiting for the call under way.
TEST_F(DeployCommandTest, AStopDuringTheRESTCallsChangesNothingOnGitHub) {
    for (int signal : {SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        FakeGitHub github(dir_ / ("github-" + std::to_string(signal)), "sample", "ghp_cliToken");
        github.setRestDelay(std::chrono::milliseconds(1500));
        std::vector<std::string> env = github.environment();
        env.push_back("GITHUB_TOKEN=ghp_cliToken");
        BackgroundWelmora running({"deploy", (dir_ / "vault").string(), "--repo", "sample/fresh"}, dir_ / "home", environment(env));
        for (int i = 0; i < 1200 && github.restArrived() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(github.restArrived(), 1u) << running.errorOutput();
        running.signal(signal);
        EXPECT_EQ(running.wait(), 1);
        EXPECT_EQ(running.errorOutput(), leftOut_ + "deploy failed: interrupted\n");
        EXPECT_EQ(github.restArrived(), 1u);
        for (const std::string& request : github.log()) EXPECT_FALSE(request.starts_with("POST")) << request;
        EXPECT_FALSE(fs::exists(github.repository("sample", "fresh")));
        EXPECT_TRUE(github.gitLog().empty());
        EXPECT_TRUE(tempIsEmpty());
    }
}

// Whether the fake GitHub has logged a request starting with `request` (it logs a held request
// once it is let go, on a thread of its own): waited for, at most a minute.
bool waitForLogged(const FakeGitHub& github, const std::string& request) {
    for (int i = 0; i < 6000; ++i) {
        for (const std::string& logged : github.log()) {
            if (logged.starts_with(request)) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// After a push that went through, a failure says that the site was pushed, with its commit, and
// what failed after it; a stop while the request to switch Pages on is under way says that Pages
// may have been switched on, which GitHub then does.
TEST_F(DeployCommandTest, WhatFailsAfterThePushSaysTheSiteWasPushed) {
    FakeGitHub github(dir_ / "github", "sample", "ghp_cliToken");
    github.addRepository("sample", "blog");
    std::vector<std::string> env = github.environment();
    env.push_back("GITHUB_TOKEN=ghp_cliToken");
    const std::string gitDir = "--git-dir=" + github.repository("sample", "blog").string();

    github.setPagesReply(FakeGitHub::PagesReply::refused);
    const process::Result refused = deploy({"--repo", "sample/blog"}, env);
    EXPECT_EQ(refused.exitCode, 1);
    const std::string first = git({gitDir, "rev-parse", "gh-pages"}).substr(0, 7);
    EXPECT_EQ(refused.errorOutput, leftOut_ + "Pushing the site to sample/blog@gh-pages\u2026\ndeploy failed: the site was pushed to "
                                   "sample/blog@gh-pages (" + first + "), but switching GitHub Pages on failed: "
                                   "GitHub API error 422: Pages cannot be enabled\n");
    EXPECT_TRUE(refused.output.empty());
    EXPECT_TRUE(tempIsEmpty());

    github.setPagesReply(FakeGitHub::PagesReply::created);
    for (int signal : {SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        github.holdPages();
        BackgroundWelmora running({"deploy", (dir_ / "vault").string(), "--repo", "sample/blog", "--message", std::to_string(signal)},
                                  dir_ / "home", environment(env));
        for (int i = 0; i < 1200 && !github.pagesWaiting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(github.pagesWaiting()) << running.errorOutput();
        running.signal(signal);
        EXPECT_EQ(running.wait(), 1);
        github.releasePages();
        const std::string commit = git({gitDir, "rev-parse", "gh-pages"}).substr(0, 7);
        EXPECT_EQ(git({gitDir, "log", "-1", "--format=%s", "gh-pages"}), std::to_string(signal) + "\n");
        EXPECT_EQ(running.errorOutput(), leftOut_ + "Pushing the site to sample/blog@gh-pages\u2026\ndeploy failed: the site was pushed to "
                                         "sample/blog@gh-pages (" + commit + "), but the deploy was interrupted while GitHub was "
                                         "switching Pages on for sample/blog; Pages may have been switched on\n");
        // The request was under way and GitHub carries it out: Pages is switched on.
        EXPECT_TRUE(waitForLogged(github, "POST /repos/sample/blog/pages"));
        EXPECT_TRUE(tempIsEmpty());
    }
}

// Ctrl-C or a hang-up while GitHub creates the repository: the request is under way and GitHub
// carries it out, so the deploy says that the repository, public or private as asked, may have
// been created, and names it.
TEST_F(DeployCommandTest, AStopWhileGitHubCreatesTheRepositorySaysItMayExist) {
    const std::vector<std::pair<int, bool>> rows = {{SIGINT, true}, {SIGHUP, false}};
    for (const auto& [signal, makePublic] : rows) {
        SCOPED_TRACE(signal);
        const std::string name = "fresh" + std::to_string(signal);
        FakeGitHub github(dir_ / ("github-" + name), "sample", "ghp_cliToken");
        github.holdCreation();
        std::vector<std::string> env = github.environment();
        env.push_back("GITHUB_TOKEN=ghp_cliToken");
        std::vector<std::string> args = {"deploy", (dir_ / "vault").string(), "--repo", "sample/" + name};
        if (!makePublic) args.push_back("--private");
        BackgroundWelmora running(args, dir_ / "home", environment(env));
        for (int i = 0; i < 1200 && !github.creationWaiting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(github.creationWaiting()) << running.errorOutput();
        running.signal(signal);
        EXPECT_EQ(running.wait(), 1);
        EXPECT_EQ(running.errorOutput(), leftOut_ + "deploy failed: interrupted while GitHub was creating the " +
                                             (makePublic ? "public" : "private") + " repository sample/" + name +
                                             "; it may have been created\n");
        github.releaseCreation();
        EXPECT_TRUE(waitForLogged(github, "POST /user/repos"));
        EXPECT_TRUE(fs::exists(github.repository("sample", name)));
        EXPECT_TRUE(github.gitLog().empty());
        EXPECT_TRUE(tempIsEmpty());
    }
}

// A note that names files the vault does not hold: deployed to any remote, the site carries
// none of them (no asset made of a repository's configuration, a key or a hidden picture), and
// the command says which it left out and why.
TEST_F(DeployCommandTest, OnlyPicturesAndMediaOfTheVaultArePushed) {
    dir_.write("vault/.git/config", "[remote \"origin\"]\n\turl = https://x-access-token:ghp_secret@example.com/r.git\n");
    dir_.write("vault/.secret/key", "key");
    dir_.write("vault/.secret/photo.png", "hidden photo");
    dir_.write("vault/keys/id_rsa", "PRIVATE KEY");
    dir_.write("vault/picture.png", "picture");
    dir_.write("vault/leaky.md", "---\npublished: true\n---\n# Leaky\n\n![x](.git/config) ![k](.secret/key) "
                                 "![p](.secret/photo.png) ![r](keys/id_rsa) ![ok](picture.png)\n");
    const process::Result result = deploy({"--remote", (dir_ / "remote.git").string()});
    ASSERT_EQ(result.exitCode, 0) << result.errorOutput;
    // In page order: leaky.md comes before the fixture's notes/Big Idea.md.
    EXPECT_EQ(result.errorOutput,
              "deploy: leaky.md: left out \".git/config\": hidden files and folders are not part of the vault\n"
              "deploy: leaky.md: left out \".secret/key\": hidden files and folders are not part of the vault\n"
              "deploy: leaky.md: left out \".secret/photo.png\": hidden files and folders are not part of the vault\n"
              "deploy: leaky.md: left out \"keys/id_rsa\": it is not a picture, video or sound file\n" +
                  leftOut_ + "Pushing the site to gh-pages\u2026\n");
    const std::string gitDir = "--git-dir=" + (dir_ / "remote.git").string();
    const std::string files = git({gitDir, "ls-tree", "-r", "--name-only", "gh-pages"});
    EXPECT_NE(files.find("assets/picture.png\n"), std::string::npos) << files;
    EXPECT_NE(files.find("assets/images_diagram.png\n"), std::string::npos) << files;  // the fixture's own picture
    for (const char* name : {"config", "key", "photo.png", "id_rsa"}) EXPECT_EQ(files.find(name), std::string::npos) << name;
    // Nothing pushed holds the token ("git grep" finds no match).
    EXPECT_EQ(process::run("/usr/bin/git", {gitDir, "grep", "-q", "ghp_secret", "gh-pages"}).exitCode, 1);
    EXPECT_TRUE(tempIsEmpty());
}

// A push over a connection that stalls fails after git's low-speed limit instead of hanging for
// as long as the network does (the limit's time is shortened here through git's own variable),
// and the terminal said that the push was under way.
TEST_F(DeployCommandTest, AStalledPushFailsInsteadOfHanging) {
    HeldPush push(dir_ / "tmp");
    // Held far longer than the limit; let go once the deploy has ended, whatever it did.
    const process::Result stalled = deploy({"--remote", push.url()}, {"GIT_HTTP_LOW_SPEED_TIME=2"});
    push.release();
    EXPECT_EQ(stalled.exitCode, 1);
    EXPECT_TRUE(stalled.errorOutput.starts_with(leftOut_ + "Pushing the site to gh-pages\u2026\ndeploy failed: git push failed: "))
        << stalled.errorOutput;
    EXPECT_NE(stalled.errorOutput.find("Operation too slow"), std::string::npos) << stalled.errorOutput;
    EXPECT_TRUE(tempIsEmpty());
}

// The pages written so far below a folder.
std::size_t pagesBelow(const fs::path& folder) {
    std::size_t pages = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".html") ++pages;
    }
    return pages;
}

// Interrupted while it builds the site, a deploy stops the build and removes the staging folder
// once the build has stopped writing into it: nothing is left, wherever in the writing of the
// pages and pictures the stop comes. (A removal racing the build's writes left files behind.)
TEST_F(DeployCommandTest, AnInterruptedBuildLeavesNothingBehind) {
    constexpr std::size_t kNotes = 1500;
    for (std::size_t i = 0; i < kNotes; ++i) {
        const std::string n = std::to_string(i);
        dir_.write("vault/pictures/p" + n + ".png", "png");
        dir_.write("vault/many/n" + n + ".md", "---\npublished: true\n---\n# Note\n\n![[p" + n + ".png]] See [[n" +
                                                  std::to_string((i + 1) % kNotes) + "]].\n");
    }
    const std::vector<std::pair<int, std::size_t>> stops = {{SIGINT, 300}, {SIGTERM, 550}, {SIGHUP, 800}, {SIGQUIT, 1050}};
    for (const auto& [signal, pages] : stops) {
        SCOPED_TRACE(signal);
        BackgroundWelmora running({"deploy", (dir_ / "vault").string(), "--remote", (dir_ / "remote.git").string()}, dir_ / "home",
                                  environment());
        for (int i = 0; i < 60000 && pagesBelow(dir_ / "tmp") < pages; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        running.signal(signal);
        EXPECT_EQ(running.wait(), 1);
        // On a busy machine the signal may come once the build is done, which then says what the
        // site left out before the push is interrupted.
        const std::string said = running.errorOutput();
        EXPECT_TRUE(said == "deploy failed: interrupted\n" || said == leftOut_ + "deploy failed: interrupted\n") << said;
        EXPECT_TRUE(tempIsEmpty());
        // What one stop left would count against the next.
        fs::remove_all(dir_ / "tmp");
        fs::create_directories(dir_ / "tmp");
        EXPECT_EQ(git({"--git-dir=" + (dir_ / "remote.git").string(), "for-each-ref"}), "");
    }
}

}  // namespace
}  // namespace welmora::WelmoraCLI
