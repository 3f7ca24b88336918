// Signing in to GitHub through the model against a device-flow server on 127.0.0.1: the code
// shown while it waits, the verification page handed to the browser only when it is safe, the
// token stored in the secret item of the vault the sign-in started for, and a shutdown that
// ends a waiting sign-in at once.
#include "publish_fixture.hpp"

#include "support/local_server.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace welmora;
using welmora::testing::LocalServer;
using welmora::testing::PublishFixture;
using welmora::testing::TempDir;
using Status = PublishStatus;

constexpr const char* kClientID = "Iv1.model0test00000";
constexpr const char* kUserCode = "WDJB-MJHT";

// GitHub's two device-flow routes. The device code names `verification` and `interval`; each
// token poll takes the next answer (the last one repeats). While held, a poll waits.
class DeviceFlowServer {
public:
    DeviceFlowServer(std::string verification, int interval, std::vector<std::string> answers)
        : verification_(std::move(verification)), interval_(interval), answers_(answers.begin(), answers.end()) {
        server_.server().Post("/login/device/code", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            ++deviceCodeRequests_;
            if (req.get_param_value("client_id") != kClientID) {
                res.status = 401;
                return;
            }
            res.set_content(R"({"device_code":"dev-123","user_code":")" + std::string(kUserCode) +
                                R"(","verification_uri":")" + verification_ + R"(","interval":)" +
                                std::to_string(interval_) + R"(,"expires_in":900})",
                            "application/json");
        });
        server_.server().Post("/login/oauth/access_token", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock lock(mutex_);
            waiting_ = held_;
            if (waiting_ && whenWaiting_) whenWaiting_();
            gate_.wait(lock, [this] { return !held_; });
            waiting_ = false;
            const std::string answer = answers_.front();
            if (answers_.size() > 1) answers_.pop_front();
            res.set_content(answer, "application/json");
        });
        server_.start();
    }
    ~DeviceFlowServer() { release(); }

    std::string url() const { return server_.url(); }
    // `waiting` is called (on the server's thread) when a poll starts to wait.
    void hold(std::function<void()> waiting) {
        std::lock_guard lock(mutex_);
        held_ = true;
        whenWaiting_ = std::move(waiting);
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        gate_.notify_all();
    }
    bool pollWaiting() const {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    int deviceCodeRequests() const {
        std::lock_guard lock(mutex_);
        return deviceCodeRequests_;
    }

private:
    std::string verification_;
    int interval_;
    mutable std::mutex mutex_;
    std::condition_variable gate_;
    std::deque<std::string> answers_;
    bool held_ = false;
    bool waiting_ = false;
    std::function<void()> whenWaiting_;
    int deviceCodeRequests_ = 0;
    LocalServer server_;  // last: stops before what its handlers use goes
};

const std::string kPending = R"({"error":"authorization_pending"})";
const std::string kDenied = R"({"error":"access_denied"})";
const std::string kGranted = R"({"access_token":"gho_granted","token_type":"bearer","scope":"repo"})";

// A model with a vault open whose sign-in goes to `server`.
struct SignInFixture : PublishFixture {
    explicit SignInFixture(const DeviceFlowServer& server, const char* clientID = kClientID) {
        if (clientID) environment["WELMORA_GITHUB_CLIENT_ID"] = clientID;
        environment["WELMORA_GITHUB_URL"] = server.url();
        openURL = [this](std::string address) { opened.push_back(std::move(address)); };
        restart();
        codes.clear();
        userCodeSubscription = model->publishing().observe([this](PublishingStore::Change change) {
            if (change == PublishingStore::Change::githubUserCode) codes.push_back(model->publishing().githubUserCode());
        });
        openAndWait(vaultRoot());
    }
    bool signedIn() {
        return until([this] { return !model->publishing().githubConnecting(); });
    }
    std::optional<std::string> storedToken(const std::string& vaultID) const {
        return secrets->load(publishTokenAccount(vaultID));
    }

    std::vector<std::string> opened;
    std::vector<std::optional<std::string>> codes;
    Subscription userCodeSubscription;
};

TEST(GitHubSignIn, ShowsTheCodeAndStoresTheToken) {
    struct Case {
        const char* name;
        std::string verification;
        std::vector<std::string> answers;
        Status outcome;
        std::optional<std::string> token;
        bool opened;  // the verification page went to the browser
    };
    const Case cases[] = {
        {"pending, then granted", "https://github.example/login/device", {kPending, kGranted},
         Status::success("Connected to GitHub."), "gho_granted", true},
        {"denied", "https://github.example/login/device", {kPending, kDenied},
         Status::failure("GitHub sign-in failed: GitHub authorization was denied."), std::nullopt, true},
        {"a page on this machine", "http://127.0.0.1:9/login/device", {kGranted},
         Status::success("Connected to GitHub."), "gho_granted", true},
        {"a plain http page elsewhere", "http://github.example/login/device", {kGranted},
         Status::success("Connected to GitHub."), "gho_granted", false},
        {"a page of another scheme", "javascript://github.example/%0Aalert(1)", {kGranted},
         Status::success("Connected to GitHub."), "gho_granted", false},
    };
    for (const auto& c : cases) {
        DeviceFlowServer server(c.verification, 0, c.answers);
        SignInFixture f(server);
        f.model->publishing().connectGitHub();
        EXPECT_TRUE(f.model->publishing().githubConnecting()) << c.name;
        EXPECT_EQ(f.model->publishing().publishStatus(), Status::running("Waiting for GitHub authorization\u2026")) << c.name;
        ASSERT_TRUE(f.signedIn()) << c.name;

        EXPECT_EQ(f.model->publishing().publishStatus(), c.outcome) << c.name;
        EXPECT_EQ(f.codes, (std::vector<std::optional<std::string>>{kUserCode, std::nullopt})) << c.name;
        EXPECT_EQ(f.opened, c.opened ? std::vector<std::string>{c.verification} : std::vector<std::string>{})
            << c.name;
        EXPECT_EQ(f.model->publishing().publishConfig().token, c.token.value_or("")) << c.name;
        f.restart();  // the stored token is written before the model is gone
        EXPECT_EQ(f.storedToken(f.vaultID()), c.token) << c.name;
    }
}

TEST(GitHubSignIn, WithoutAClientIDIsNotSetUp) {
    DeviceFlowServer server("https://github.example/login/device", 0, {kGranted});
    SignInFixture f(server, nullptr);
    f.model->publishing().connectGitHub();
    EXPECT_EQ(f.model->publishing().publishStatus(), Status::failure("GitHub sign-in isn't set up yet (no OAuth client ID)."));
    EXPECT_FALSE(f.model->publishing().githubConnecting());
    EXPECT_EQ(server.deviceCodeRequests(), 0);
}

TEST(GitHubSignIn, ASecondConnectWhileWaitingChangesNothingAndShutdownEndsTheWait) {
    // An hour between polls: the sign-in waits until the model goes.
    DeviceFlowServer server("https://github.example/login/device", 3600, {kGranted});
    SignInFixture f(server);
    f.model->publishing().connectGitHub();
    ASSERT_TRUE(f.until([&] { return f.model->publishing().githubUserCode().has_value(); }));
    const auto statuses = f.statuses;

    f.model->publishing().connectGitHub();
    f.main.runPending();
    EXPECT_EQ(f.statuses, statuses);
    EXPECT_TRUE(f.model->publishing().githubConnecting());
    EXPECT_EQ(f.model->publishing().githubUserCode(), kUserCode);
    EXPECT_EQ(server.deviceCodeRequests(), 1);

    // Returns once the pause has been cut short and the thread joined.
    f.model.reset();
    EXPECT_EQ(f.storedToken(f.vaultID()), std::nullopt);
}

TEST(GitHubSignIn, TheTokenGoesToTheVaultItStartedFor) {
    DeviceFlowServer server("https://github.example/login/device", 0, {kGranted});
    SignInFixture f(server);
    TempDir otherVault;
    PublishFixture::writeVault(otherVault.path());
    const std::string otherID = PublishConfig::vaultIDFor(otherVault.path());

    // The main queue wakes when the poll waits, so the test's wait sees it.
    server.hold([&f] { f.main.post([] {}); });
    f.model->publishing().connectGitHub();
    ASSERT_TRUE(f.until([&] { return server.pollWaiting(); }));
    ASSERT_TRUE(f.openAndWait(otherVault.path()));
    server.release();
    ASSERT_TRUE(f.signedIn());

    EXPECT_EQ(f.model->publishing().publishStatus(), Status::success("Connected to GitHub."));
    EXPECT_EQ(f.model->publishing().publishConfig().token, "");
    f.restart();
    EXPECT_EQ(f.storedToken(f.vaultID()), "gho_granted");
    EXPECT_EQ(f.storedToken(otherID), std::nullopt);
}

}  // namespace
