// The publisher end to end against a fake GitHub on 127.0.0.1: the REST requests in their order,
// the push into a real bare repository through git's smart HTTP, the Pages fallbacks, and where
// each failure stops.
#include "kit/publish/github_publisher.hpp"

#include "kit/publish/git_deployer.hpp"
#include "kit/publish/github_client.hpp"
#include "kit/support/process.hpp"
#include "support/fake_github.hpp"
#include "support/scoped_environment.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stop_token>

namespace fs = std::filesystem;
using welmora::testing::FakeGitHub;
using welmora::testing::ScopedEnvironment;
using welmora::testing::TempDir;

namespace welmora::GitHubPublisher {
namespace {

const std::string publisherToken = "ghp_publisherSecret42";

std::string runGit(const std::vector<std::string>& arguments) {
    auto r = process::run("/usr/bin/git", arguments);
    if (!r.succeeded()) throw std::runtime_error("git failed: " + r.errorOutput);
    return r.output;
}

TEST(GitHubPublisher, SplitsTheRepositoryText) {
    struct Row {
        std::string text;
        std::optional<std::string> owner;
        std::string name;
    };
    const std::vector<Row> rows = {
        {"sample/blog", "sample", "blog"},
        {"blog", std::nullopt, "blog"},
        {"/blog", std::nullopt, "blog"},
        {"blog/", std::nullopt, "blog"},
        {"//sample/blog", "sample", "blog"},
        {"a/b/c", "a", "b/c"},
        {"", std::nullopt, ""},
        {"/", std::nullopt, "/"},
    };
    for (const Row& row : rows) {
        RepositoryName split = splitRepository(row.text);
        EXPECT_EQ(split.owner, row.owner) << row.text;
        EXPECT_EQ(split.name, row.name) << row.text;
    }
}

class GitHubPublisherTest : public ::testing::Test {
protected:
    // git in the tests reads no configuration of the machine or the user.
    GitHubPublisherTest()
        : environment_({{"GIT_CONFIG_NOSYSTEM", "1"}, {"HOME", (dir_ / "home").string()}}),
          github_(dir_ / "github", "sample", publisherToken) {
        fs::create_directories(dir_ / "home");
        dir_.write("site/index.html", "<h1>Home</h1>");
        dir_.write("site/notes/Plan.html", "<p>plan</p>");
    }

    Result publishTo(const std::string& repo, bool makePublic = true, const std::string& branch = "gh-pages",
                     const std::string& key = publisherToken) {
        const std::string address = github_.url();
        return publish(dir_ / "site", repo, branch, key, makePublic, "Publish from Welmora", nullptr,
                       [address](std::string_view name) -> std::optional<std::string> {
                           if (name == "WELMORA_GITHUB_API_URL" || name == "WELMORA_GITHUB_URL") return address;
                           return std::nullopt;
                       });
    }

    std::string branchFiles(const std::string& owner, const std::string& repo, const std::string& branch = "gh-pages") {
        return runGit({"--git-dir=" + github_.repository(owner, repo).string(), "ls-tree", "-r", "--name-only", branch});
    }

    TempDir dir_;
    ScopedEnvironment environment_;
    FakeGitHub github_;
};

const std::string pagesBody = R"({"source":{"branch":"gh-pages","path":"/"}})";

TEST_F(GitHubPublisherTest, PublishesToAnExistingRepositoryWithoutLookingUpTheAccount) {
    github_.addRepository("sample", "blog");
    Result result = publishTo("sample/blog", /*makePublic=*/false);
    EXPECT_EQ(result.owner, "sample");
    EXPECT_EQ(result.repo, "blog");
    EXPECT_EQ(result.branch, "gh-pages");
    EXPECT_EQ(result.pagesURL, "https://sample.github.io/blog/");
    EXPECT_EQ(github_.log(), (std::vector<std::string>{"GET /repos/sample/blog", "POST /repos/sample/blog/pages | " + pagesBody}));
    EXPECT_EQ(branchFiles("sample", "blog"), ".nojekyll\nindex.html\nnotes/Plan.html\n");
    EXPECT_EQ(runGit({"--git-dir=" + github_.repository("sample", "blog").string(), "rev-parse", "gh-pages"}), result.commit + "\n");
    // Every push request carried the token in its header; the address never held it.
    const auto pushes = github_.gitLog();
    ASSERT_FALSE(pushes.empty());
    for (const std::string& line : pushes) {
        EXPECT_TRUE(line.starts_with("GET /sample/blog.git/") || line.starts_with("POST /sample/blog.git/")) << line;
        EXPECT_NE(line.find("| Authorization: Basic "), std::string::npos) << line;
    }
}

TEST_F(GitHubPublisherTest, ABareNameIsCreatedUnderTheTokensAccount) {
    for (const std::string repo : {"site", "/site", "site/"}) {
        TempDir fresh;
        FakeGitHub github(fresh / "github", "sample", publisherToken);
        const std::string address = github.url();
        Result result = publish(dir_ / "site", repo, "gh-pages", publisherToken, /*makePublic=*/false, "Publish from Welmora", nullptr,
                                [address](std::string_view name) -> std::optional<std::string> {
                                    if (name.starts_with("WELMORA_GITHUB_")) return address;
                                    return std::nullopt;
                                });
        EXPECT_EQ(result.owner, "sample") << repo;
        EXPECT_EQ(result.repo, "site") << repo;
        EXPECT_EQ(github.log(),
                  (std::vector<std::string>{
                      "GET /user", "GET /repos/sample/site",
                      R"(POST /user/repos | {"auto_init":false,"description":"Published with Welmora 🌿","name":"site","private":true})",
                      "POST /repos/sample/site/pages | " + pagesBody}))
            << repo;
    }
    // makePublic decides the visibility of a repository made here.
    publishTo("open");
    EXPECT_EQ(github_.log().at(2), R"(POST /user/repos | {"auto_init":false,"description":"Published with Welmora 🌿","name":"open","private":false})");
}

TEST_F(GitHubPublisherTest, PagesAddressFallbacks) {
    struct Row {
        FakeGitHub::PagesReply reply;
        std::optional<std::string> pagesURL;
        std::vector<std::string> log;
    };
    const std::vector<Row> rows = {
        {FakeGitHub::PagesReply::alreadyExists, "https://sample.github.io/blog/",
         {"GET /repos/sample/blog", "POST /repos/sample/blog/pages | " + pagesBody, "GET /repos/sample/blog/pages"}},
        {FakeGitHub::PagesReply::createdNoURL, std::nullopt,
         {"GET /repos/sample/blog", "POST /repos/sample/blog/pages | " + pagesBody, "GET /repos/sample/blog/pages"}},
    };
    for (const Row& row : rows) {
        TempDir fresh;
        FakeGitHub github(fresh / "github", "sample", publisherToken);
        github.addRepository("sample", "blog");
        github.setPagesReply(row.reply);
        const std::string address = github.url();
        Result result = publish(dir_ / "site", "sample/blog", "gh-pages", publisherToken, true, "Publish from Welmora", nullptr,
                                [address](std::string_view name) -> std::optional<std::string> {
                                    if (name.starts_with("WELMORA_GITHUB_")) return address;
                                    return std::nullopt;
                                });
        EXPECT_EQ(result.pagesURL, row.pagesURL);
        EXPECT_EQ(github.log(), row.log);
        EXPECT_EQ(result.commit.size(), 40u);
    }
}

TEST_F(GitHubPublisherTest, EachFailureStopsWhereItHappens) {
    // A refused token fails at the first call, before anything is pushed.
    github_.addRepository("sample", "blog");
    try {
        publishTo("sample/blog", true, "gh-pages", "ghp_wrong");
        ADD_FAILURE() << "published";
    } catch (const publish::GitHubAPIError& e) {
        EXPECT_EQ(e.status(), 401);
        EXPECT_EQ(std::string(e.what()), "GitHub API error 401: Bad credentials");
    }
    EXPECT_EQ(github_.log(), std::vector<std::string>{"GET /repos/sample/blog"});
    EXPECT_TRUE(github_.gitLog().empty());

    // Names that may not reach a request, and a branch git would refuse, fail before any request.
    EXPECT_THROW(publishTo("a/b/c"), publish::GitHubRequestError);
    EXPECT_THROW(publishTo("-evil/blog"), publish::GitHubRequestError);
    EXPECT_THROW(publishTo("sample/blog", true, "--upload-pack=x"), GitDeployer::DeployError);
    EXPECT_EQ(github_.log().size(), 1u);

    // Pages refused after the push: the publish fails, the branch is already there, and the
    // failure says so with the pushed commit.
    github_.setPagesReply(FakeGitHub::PagesReply::refused);
    try {
        publishTo("sample/blog");
        ADD_FAILURE() << "published";
    } catch (const PushedError& e) {
        const std::string commit = runGit({"--git-dir=" + github_.repository("sample", "blog").string(), "rev-parse", "gh-pages"});
        EXPECT_EQ(e.pushed().commit + "\n", commit);
        EXPECT_FALSE(e.interrupted());
        EXPECT_EQ(std::string(e.what()), "the site was pushed to sample/blog@gh-pages (" + commit.substr(0, 7) +
                                             "), but switching GitHub Pages on failed: GitHub API error 422: Pages cannot be enabled");
    }
    EXPECT_EQ(branchFiles("sample", "blog"), ".nojekyll\nindex.html\nnotes/Plan.html\n");
}

// A stop request is looked at before every REST call: made before the publish, nothing goes
// out; made during a call, the calls after it do not; made during the push, nothing follows it.
TEST_F(GitHubPublisherTest, AStopRequestSendsNoFurtherCall) {
    const std::string address = github_.url();
    const Environment environment = [address](std::string_view name) -> std::optional<std::string> {
        if (name.starts_with("WELMORA_GITHUB_")) return address;
        return std::nullopt;
    };
    std::stop_source before;
    before.request_stop();
    EXPECT_THROW(publish(dir_ / "site", "fresh", "gh-pages", publisherToken, true, "m", nullptr, environment, before.get_token()),
                 Interrupted);
    EXPECT_TRUE(github_.log().empty());

    // The stop comes while the account is looked up: that call is answered, nothing after it.
    std::stop_source during;
    const publish::GitHubAPI api(publisherToken, address, [&, transport = http::curlTransport()](const http::Request& request) {
        http::Response response = transport(request);
        during.request_stop();
        return response;
    });
    EXPECT_THROW(publish(dir_ / "site", "fresh", "gh-pages", publisherToken, true, "m", &api, environment, during.get_token()),
                 Interrupted);
    EXPECT_EQ(github_.log(), std::vector<std::string>{"GET /user"});
    EXPECT_FALSE(fs::exists(github_.repository("sample", "fresh")));
    EXPECT_TRUE(github_.gitLog().empty());

    // The stop comes as the push begins: the push is stopped and Pages is not switched on.
    github_.addRepository("sample", "blog");
    std::stop_source pushing;
    Progress progress;
    progress.pushing = [&] { pushing.request_stop(); };
    progress.pushed = [](const Result&) { ADD_FAILURE() << "pushed"; };
    EXPECT_THROW(publish(dir_ / "site", "sample/blog", "gh-pages", publisherToken, true, "m", nullptr, environment,
                         pushing.get_token(), progress),
                 GitDeployer::DeployError);
    EXPECT_EQ(github_.log().back(), "GET /repos/sample/blog");
}

// The caller hears when the push begins and when it went through, before Pages is switched on.
TEST_F(GitHubPublisherTest, TheCallerHearsOfThePush) {
    github_.addRepository("sample", "blog");
    std::vector<std::string> heard;
    Progress progress;
    progress.pushing = [&] { heard.push_back("pushing after " + std::to_string(github_.log().size()) + " calls"); };
    progress.pushed = [&](const Result& pushed) {
        heard.push_back("pushed " + pushed.owner + "/" + pushed.repo + "@" + pushed.branch + " " + pushed.commit + " after " +
                        std::to_string(github_.log().size()) + " calls");
    };
    const std::string address = github_.url();
    const Result result = publish(dir_ / "site", "sample/blog", "gh-pages", publisherToken, true, "m", nullptr,
                                  [address](std::string_view name) -> std::optional<std::string> {
                                      if (name.starts_with("WELMORA_GITHUB_")) return address;
                                      return std::nullopt;
                                  },
                                  {}, progress);
    EXPECT_EQ(heard, (std::vector<std::string>{"pushing after 1 calls", "pushed sample/blog@gh-pages " + result.commit + " after 1 calls"}));
    EXPECT_EQ(github_.log().size(), 2u);
}

// The caller hears of a repository about to be created before the request goes out, so that a
// stop cutting that request short can say the repository may exist. A stop while Pages is being
// switched on (here as the switch is answered without the site's address, before it is read
// back) says Pages may have been switched on, as the request went out; one before that request
// says Pages was not switched on.
TEST_F(GitHubPublisherTest, AStopSaysWhatARequestUnderWayMayHaveDone) {
    const std::string address = github_.url();
    const Environment environment = [address](std::string_view name) -> std::optional<std::string> {
        if (name.starts_with("WELMORA_GITHUB_")) return address;
        return std::nullopt;
    };
    std::vector<std::string> heard;
    std::stop_source stop;
    github_.setPagesReply(FakeGitHub::PagesReply::createdNoURL);
    const publish::GitHubAPI api(publisherToken, address, [&, transport = http::curlTransport()](const http::Request& request) {
        if (stop.stop_requested()) throw Interrupted();  // as the command line's transport does
        http::Response response = transport(request);
        if (request.method == "POST" && request.url.ends_with("/pages")) stop.request_stop();
        return response;
    });
    Progress progress;
    progress.creating = [&](const std::string& repository) {
        heard.push_back("creating " + repository + " after " + std::to_string(github_.log().size()) + " calls");
    };
    try {
        publish(dir_ / "site", "sample/fresh", "gh-pages", publisherToken, false, "m", &api, environment, stop.get_token(), progress);
        ADD_FAILURE() << "published";
    } catch (const PushedError& e) {
        EXPECT_EQ(e.step(), PagesStep::stoppedDuring);
        EXPECT_TRUE(e.interrupted());
        EXPECT_EQ(std::string(e.what()), "the site was pushed to sample/fresh@gh-pages (" + e.pushed().commit.substr(0, 7) +
                                             "), but the deploy was interrupted while GitHub was switching Pages on for "
                                             "sample/fresh; Pages may have been switched on");
    }
    EXPECT_EQ(heard, std::vector<std::string>{"creating sample/fresh after 1 calls"});
    EXPECT_EQ(github_.log().back().substr(0, 30), "POST /repos/sample/fresh/pages");

    const Result pushed{"sample", "blog", "gh-pages", "1a2b3c4d5e", std::nullopt};
    EXPECT_EQ(std::string(PushedError(pushed, "interrupted", PagesStep::stoppedBefore).what()),
              "the site was pushed to sample/blog@gh-pages (1a2b3c4), but GitHub Pages was not switched on: interrupted");
    EXPECT_EQ(interruptedWhileCreating("sample/blog", true),
              "interrupted while GitHub was creating the public repository sample/blog; it may have been created");
    EXPECT_EQ(interruptedWhileCreating("sample/blog", false),
              "interrupted while GitHub was creating the private repository sample/blog; it may have been created");
}

TEST_F(GitHubPublisherTest, ThePushAddressFollowsTheSameRulesAsTheAPI) {
    github_.addRepository("sample", "blog");
    const std::string api = github_.url();
    // Plain http to a machine other than this one is refused before any request is made.
    EXPECT_THROW(publish(dir_ / "site", "sample/blog", "gh-pages", publisherToken, true, "m", nullptr,
                         [api](std::string_view name) -> std::optional<std::string> {
                             if (name == "WELMORA_GITHUB_API_URL") return api;
                             if (name == "WELMORA_GITHUB_URL") return std::string("http://example.com");
                             return std::nullopt;
                         }),
                 publish::GitHubRequestError);
    EXPECT_TRUE(github_.log().empty());
}

}  // namespace
}  // namespace welmora::GitHubPublisher
