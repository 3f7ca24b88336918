// Deploys to real bare repositories made with git in a temporary folder, and to a fake git HTTP
// server on 127.0.0.1 for what concerns the token.
#include "kit/publish/git_deployer.hpp"

#include "kit/support/process.hpp"
#include "support/local_server.hpp"
#include "support/scoped_environment.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using welmora::testing::LocalServer;
using welmora::testing::ScopedEnvironment;
using welmora::testing::TempDir;

namespace welmora::GitDeployer {
namespace {

// Runs the git binary at its fixed path with the given arguments and hands back its standard
// output; any failing run throws with git's error output, so a setup step that goes wrong stops
// the test at once instead of leaving a half-built repository.
std::string git(const std::vector<std::string>& arguments) {
    auto r = process::run("/usr/bin/git", arguments);
    if (!r.succeeded()) throw std::runtime_error("git failed: " + r.errorOutput);
    return r.output;
}

// Splits text at each newline into separate lines, e.g. "a\nb\n" gives {"a", "b"}, because the
// final newline ends the loop without adding an empty entry; "a\n\nb" gives {"a", "", "b"}, and
// empty text gives an empty vector.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// A private temporary folder (so leftovers of a deploy can be seen), a home folder without any
// git configuration, and a bare repository to deploy to.
class GitDeployerTest : public ::testing::Test {
protected:
    // The environment is switched before the constructor body runs: TMPDIR sends the deploy's
    // working folder into dir_/tmp, HOME points at an empty folder, and GIT_CONFIG_NOSYSTEM stops
    // git from reading a system-wide configuration, so both the deploy and the helper git calls
    // see only what the test sets up.
    GitDeployerTest()
        : environment_({{"TMPDIR", (dir_ / "tmp").string()},
                        {"HOME", (dir_ / "home").string()},
                        {"GIT_CONFIG_NOSYSTEM", "1"}}) {
        fs::create_directories(dir_ / "tmp");
        fs::create_directories(dir_ / "home");
        // The bare repository that every deploy in these tests pushes to; it starts with no refs,
        // which is what the for-each-ref checks depend on.
        git({"init", "-q", "--bare", remote().string()});
    }

    fs::path remote() const { return dir_ / "remote.git"; }
    // Puts --git-dir in front so the command reads the bare remote whatever the current folder is;
    // the arguments are taken by value so the insertion does not change the caller's vector.
    std::string remoteGit(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), "--git-dir=" + remote().string());
        return git(arguments);
    }
    // Each deploy makes its working folder under TMPDIR, so an empty dir_/tmp after a deploy shows
    // that the folder was removed, whether the deploy succeeded or failed.
    bool tempFolderIsEmpty() const { return fs::is_empty(dir_ / "tmp"); }

    // dir_ has to be declared before environment_, because environment_'s initializer builds its
    // paths from dir_; the reverse destruction order also puts the variables back before the
    // folder is deleted.
    TempDir dir_;

private:
    ScopedEnvironment environment_;
};

TEST_F(GitDeployerTest, PublishesTheFolderAsOneCommitWithAnEmptyNojekyll) {
    // The hidden folder has to arrive on the branch, and the non-empty .nojekyll written here has
    // to be replaced by an empty one.
    dir_.write("site/index.html", "<p>home</p>");
    dir_.write("site/notes/a.html", "<p>a</p>");
    dir_.write("site/.well-known/x.txt", "hidden");
    dir_.write("site/.nojekyll", "not empty");

    Result result = deploy(dir_ / "site", remote().string(), "gh-pages", "Publish site");

    EXPECT_EQ(result.branch, "gh-pages");
    EXPECT_EQ(result.commit, lines(remoteGit({"rev-parse", "gh-pages"})).at(0));
    // 40 characters is the length of a full hexadecimal SHA-1 object name.
    EXPECT_EQ(result.commit.size(), 40u);
    // A single entry in rev-list means the branch holds one commit with no parent.
    EXPECT_EQ(lines(remoteGit({"rev-list", "gh-pages"})), std::vector<std::string>{result.commit});
    EXPECT_EQ(lines(remoteGit({"ls-tree", "-r", "--name-only", "gh-pages"})),
              (std::vector<std::string>{".nojekyll", ".well-known/x.txt", "index.html", "notes/a.html"}));
    EXPECT_EQ(remoteGit({"show", "gh-pages:.nojekyll"}), "");
    EXPECT_EQ(remoteGit({"show", "gh-pages:notes/a.html"}), "<p>a</p>");
    // The author is Welmora even though HOME holds no git identity, so deploy has to supply both
    // the name and the message itself; the trailing newline comes from git log.
    EXPECT_EQ(remoteGit({"log", "-1", "--format=%s|%an", "gh-pages"}), "Publish site|Welmora\n");
    EXPECT_TRUE(tempFolderIsEmpty());
}

TEST_F(GitDeployerTest, AnEmptyFolderPublishesOnlyTheNojekyll) {
    fs::create_directories(dir_ / "site");
    Result result = deploy(dir_ / "site", remote().string(), "main", "Empty");
    // The tree is read through result.commit, which checks that the returned hash names the commit
    // that was pushed.
    EXPECT_EQ(lines(remoteGit({"ls-tree", "-r", "--name-only", result.commit})), std::vector<std::string>{".nojekyll"});
}

TEST_F(GitDeployerTest, RedeployReplacesTheBranchHistory) {
    // The branch starts with a history of two commits made elsewhere.
    const fs::path other = dir_ / "other";
    // A second repository builds a two-commit history that deploy has to throw away; its commits
    // get a user identity with -c because the test HOME has none.
    git({"init", "-q", "-b", "gh-pages", other.string()});
    for (const char* name : {"one", "two"}) {
        dir_.write("other/" + std::string(name), name);
        git({"-C", other.string(), "add", "-A"});
        git({"-C", other.string(), "-c", "user.email=t@localhost", "-c", "user.name=T", "commit", "-q", "-m", name});
    }
    git({"-C", other.string(), "push", "-q", remote().string(), "gh-pages"});
    // The same history is also pushed under a second name, so the test can check that deploy
    // rewrites only the branch it was given.
    git({"-C", other.string(), "push", "-q", remote().string(), "gh-pages:untouched"});
    const std::string untouched = remoteGit({"rev-parse", "untouched"});

    dir_.write("site/index.html", "first");
    deploy(dir_ / "site", remote().string(), "gh-pages", "First");
    dir_.write("site/index.html", "second");
    Result second = deploy(dir_ / "site", remote().string(), "gh-pages", "Second");

    // Two deploys still leave one commit, so every deploy replaces the branch with a new root
    // commit instead of building on what is already there.
    EXPECT_EQ(lines(remoteGit({"rev-list", "gh-pages"})), std::vector<std::string>{second.commit});
    EXPECT_EQ(remoteGit({"show", "gh-pages:index.html"}), "second");
    EXPECT_EQ(remoteGit({"rev-parse", "untouched"}), untouched);
}

TEST_F(GitDeployerTest, FailingStepsNameTheirCommandAndLeaveNoFolder) {
    dir_.write("site/index.html", "x");
    struct Row {
        std::string remote;
        std::string message;
        std::string command;
    };
    // Each row makes one git step fail: a remote path that does not exist fails at push, and an
    // empty message fails at commit.
    const std::vector<Row> rows = {
        {(dir_ / "missing.git").string(), "Publish", "push"},
        {remote().string(), "", "commit"},  // git refuses an empty commit message
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.command);
        try {
            deploy(dir_ / "site", row.remote, "gh-pages", row.message);
            ADD_FAILURE() << "deploy succeeded";
        } catch (const DeployError& e) {
            EXPECT_EQ(e.kind(), DeployError::Kind::git);
            EXPECT_EQ(e.command(), row.command);
            ASSERT_FALSE(e.message().empty());
            // message() holds git's error output as it was written, so it ends with git's newline.
            EXPECT_EQ(e.message().back(), '\n');
            EXPECT_EQ(std::string(e.what()), "git " + row.command + " failed: " + e.message());
        }
        EXPECT_TRUE(tempFolderIsEmpty());
    }
    // Neither failure left a ref on the real remote; the commit failure stops before any push.
    EXPECT_EQ(remoteGit({"for-each-ref"}), "");

    // A missing site folder fails with IOError rather than DeployError, and the working folder is
    // still cleaned up.
    EXPECT_THROW(deploy(dir_ / "no-such-site", remote().string(), "gh-pages", "Publish"), IOError);
    EXPECT_TRUE(tempFolderIsEmpty());
}

TEST_F(GitDeployerTest, TheWorkingFolderIsPrivate) {
    // The remote's hook runs while the deploy's working folder exists and records its mode.
    const fs::path seen = dir_ / "seen";
    // git runs the pre-receive hook while the push is under way, so the deploy's folder still
    // exists; stat -c %a prints its permission bits in octal, and 700 means only the owner can
    // read, write or enter it.
    dir_.write("remote.git/hooks/pre-receive",
               "#!/bin/sh\nstat -c %a \"$TMPDIR\"/welmora-deploy-* > '" + seen.string() + "'\n");
    // git runs a hook only if the file is executable.
    fs::permissions(remote() / "hooks/pre-receive", fs::perms::owner_all);
    fs::create_directories(dir_ / "site");
    deploy(dir_ / "site", remote().string(), "main", "Publish");
    EXPECT_EQ(dir_.read("seen"), "700\n");
    EXPECT_TRUE(tempFolderIsEmpty());
}

TEST_F(GitDeployerTest, AStopRequestEndsAPushUnderWay) {
    // The remote's hook marks that the push has arrived, then never finishes on its own.
    const fs::path arrived = dir_ / "arrived";
    // The hook creates the marker file and then blocks for an hour, so the push can end only if
    // deploy stops git.
    dir_.write("remote.git/hooks/pre-receive", "#!/bin/sh\n: > '" + arrived.string() + "'\nexec sleep 3600\n");
    fs::permissions(remote() / "hooks/pre-receive", fs::perms::owner_all);
    fs::create_directories(dir_ / "site");
    std::stop_source stop;
    // Waits for the marker, which shows the push has reached the remote, and only then asks for
    // the stop, so the stop always lands on the push step and never on an earlier one.
    std::jthread stopper([&] {
        while (!fs::exists(arrived)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stop.request_stop();
    });
    try {
        // std::nullopt is passed for the token; the stop token comes after it.
        deploy(dir_ / "site", remote().string(), "main", "Publish", std::nullopt, stop.get_token());
        ADD_FAILURE() << "deploy succeeded";
    } catch (const DeployError& e) {
        EXPECT_EQ(e.kind(), DeployError::Kind::git);
        EXPECT_EQ(e.command(), "push");
    }
    // No ref was created because the hook never let the push finish.
    EXPECT_EQ(remoteGit({"for-each-ref"}), "");
    EXPECT_TRUE(tempFolderIsEmpty());
}

TEST_F(GitDeployerTest, GitIgnoresRepositoryLocationsFromTheEnvironment) {
    dir_.write("site/index.html", "x");
    dir_.write("elsewhere/keep", "");
    // These variables would make git use a different repository, work tree and index; deploy has
    // to ignore them, so nothing is created under elsewhere and the branch is still pushed to the
    // remote.
    ScopedEnvironment gitLocations({{"GIT_DIR", (dir_ / "elsewhere/repo.git").string()},
                                    {"GIT_WORK_TREE", (dir_ / "elsewhere").string()},
                                    {"GIT_INDEX_FILE", (dir_ / "elsewhere/index").string()}});
    Result result = deploy(dir_ / "site", remote().string(), "main", "Publish");
    EXPECT_EQ(result.branch, "main");
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere/repo.git"));
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere/index"));
}

TEST_F(GitDeployerTest, BranchesAndRemotesAreCheckedBeforeGitRuns) {
    dir_.write("site/index.html", "x");
    // Each of these is refused by isValidBranchName, and deploy reports invalidBranch; names
    // beginning with "-" would otherwise be read by git as options.
    for (const char* branch : {"", "-f", "--upload-pack=touch x", "a..b", "a b", "a:b", "a~1", "a^", "a?", "a*",
                               "a[", "a\\b", "a/", "/a", "a//b", "a.", ".a", "a/.b", "a.lock", "a@{1}", "@", "HEAD",
                               "a\nb", "a\x7f"}) {
        SCOPED_TRACE(branch);
        EXPECT_FALSE(isValidBranchName(branch));
        try {
            deploy(dir_ / "site", remote().string(), branch, "Publish");
            ADD_FAILURE() << "deploy succeeded";
        } catch (const DeployError& e) {
            EXPECT_EQ(e.kind(), DeployError::Kind::invalidBranch);
        }
    }
    for (const char* branch : {"gh-pages", "main", "site/v1.2", "release-2026"}) {
        EXPECT_TRUE(isValidBranchName(branch)) << branch;
    }
    // An empty remote and one beginning with "-" are refused as invalidRemote.
    for (const std::string remote : {"", "--receive-pack=touch x"}) {
        try {
            deploy(dir_ / "site", remote, "main", "Publish");
            ADD_FAILURE() << "deploy succeeded";
        } catch (const DeployError& e) {
            EXPECT_EQ(e.kind(), DeployError::Kind::invalidRemote);
        }
    }
    // No ref and no leftover folder after all these calls shows the checks ran before git did.
    EXPECT_EQ(remoteGit({"for-each-ref"}), "");
    EXPECT_TRUE(tempFolderIsEmpty());
}

// A git HTTP server that records the Authorization header and refuses with a message that
// echoes the token back.
TEST_F(GitDeployerTest, TheTokenTravelsInAHeaderAndIsScrubbedFromErrors) {
    const std::string token = "ghp_SecretToken123";
    LocalServer server;
    // The handler runs on the server's thread, so the recorded headers are shared with the test
    // thread under this mutex.
    std::mutex mutex;
    std::vector<std::string> authorizations;
    // git's smart HTTP first asks for info/refs, so every push attempt arrives here, and this is
    // where its Authorization header can be seen.
    server.server().Get("/owner/site.git/info/refs", [&](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(mutex);
            authorizations.push_back(req.get_header_value("Authorization"));
        }
        // The reply is a single pkt-line whose "ERR" text git shows as its error, so the token
        // comes back in git's error output.
        const std::string line = "ERR access denied for " + token + "\n";
        char length[5];
        // A pkt-line starts with its total length in four hex digits, those four included; this
        // line is 41 characters long, 41 + 4 = 45 gives "002d", and the buffer has room for the
        // four digits and the terminating NUL.
        std::snprintf(length, sizeof length, "%04x", static_cast<unsigned>(line.size() + 4));
        // With this content type git takes the reply as a smart HTTP advertisement and reads the
        // ERR line.
        res.set_content(std::string(length) + line, "application/x-git-receive-pack-advertisement");
    });
    server.start();
    dir_.write("site/index.html", "x");
    try {
        deploy(dir_ / "site", server.url("/owner/site.git"), "gh-pages", "Publish", token);
        ADD_FAILURE() << "deploy succeeded";
    } catch (const DeployError& e) {
        EXPECT_EQ(e.command(), "push");
        // deploy puts *** in place of the token in git's output.
        EXPECT_NE(e.message().find("access denied for ***"), std::string::npos) << e.message();
        EXPECT_EQ(std::string(e.what()).find(token), std::string::npos) << e.what();
    }
    // Takes the lock before reading, because the server thread might still be writing the vector.
    std::lock_guard lock(mutex);
    // base64 of "x-access-token:ghp_SecretToken123"
    EXPECT_EQ(authorizations, std::vector<std::string>{"Basic eC1hY2Nlc3MtdG9rZW46Z2hwX1NlY3JldFRva2VuMTIz"});
    EXPECT_TRUE(tempFolderIsEmpty());
}

// A 401 with a WWW-Authenticate header makes git ask for credentials; deploy has to turn terminal
// prompting off, so the push fails with git's "terminal prompts disabled" text instead of waiting
// for input.
TEST_F(GitDeployerTest, GitNeverWaitsForATypedPassword) {
    LocalServer server;
    server.server().Get("/owner/site.git/info/refs", [](const httplib::Request&, httplib::Response& res) {
        res.status = 401;
        res.set_header("WWW-Authenticate", "Basic realm=\"git\"");
    });
    server.start();
    dir_.write("site/index.html", "x");
    try {
        deploy(dir_ / "site", server.url("/owner/site.git"), "gh-pages", "Publish");
        ADD_FAILURE() << "deploy succeeded";
    } catch (const DeployError& e) {
        EXPECT_EQ(e.command(), "push");
        EXPECT_NE(e.message().find("terminal prompts disabled"), std::string::npos) << e.message();
    }
}

}  // namespace
}  // namespace welmora::GitDeployer
