// The device-flow sign-in against a fake GitHub on 127.0.0.1, with a clock that moves only when
// the sign-in pauses: the requests sent, the pauses between polls, and every way a sign-in ends.
#include "kit/publish/github_sign_in.hpp"

#include "support/local_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace welmora::publish {
namespace {

// Defaults to a 200 JSON reply of "{}"; rows that give only a status and body keep the JSON
// content type, and only the HTML rows set a third field.
struct SignInReply {
    int status = 200;
    std::string body = "{}";
    std::string contentType = "application/json";
};

// Answers the device-code route with one reply and the token route with a script (the last
// reply repeating); keeps each request as "METHOD target | headers | body".
class FakeGitHubWeb {
public:
    // The route is registered before start(), so the very first request already finds a handler.
    FakeGitHubWeb(SignInReply deviceCode, std::vector<SignInReply> tokenReplies)
        : deviceCode_(std::move(deviceCode)), tokenReplies_(std::move(tokenReplies)) {
        // The ".*" pattern takes every POST, so any path other than the device-code one, even an
        // unexpected one, is answered from the token script and logged.
        server_.server().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
            // The handler runs on the server's threads while the test reads the log, so both sides
            // take this mutex; it also guards the nextToken_ counter.
            std::lock_guard lock(mutex_);
            std::string line = req.method + " " + req.target;
            // Only these four headers are recorded, always in this order, and an absent one is
            // left out; the expected strings below rely on that order, and an Authorization header
            // would make every comparison fail.
            for (const char* name : {"Authorization", "Accept", "Content-Type", "User-Agent"}) {
                if (req.has_header(name)) line += " | " + std::string(name) + ": " + req.get_header_value(name);
            }
            log_.push_back(line + " | " + req.body);
            // Routing uses path, while the log keeps target, which would also show any query
            // string.
            const SignInReply reply = req.path == "/login/device/code"
                                    ? deviceCode_
                                    : tokenReplies_[std::min(nextToken_++, tokenReplies_.size() - 1)];
            res.status = reply.status;
            res.set_content(reply.body, reply.contentType);
        });
        server_.start();
    }
    // Returns a copy taken under the lock, so the caller can read it while the server keeps
    // running.
    std::vector<std::string> log() const {
        std::lock_guard lock(mutex_);
        return log_;
    }
    std::string url() const { return server_.url(); }

private:
    mutable std::mutex mutex_;
    SignInReply deviceCode_;
    std::vector<SignInReply> tokenReplies_;
    std::size_t nextToken_ = 0;
    std::vector<std::string> log_;
    // Declared last, so it is destroyed first, before the replies and the log its handler touches.
    testing::LocalServer server_;
};

// A clock that stands still except while the sign-in pauses; the pauses are kept in seconds.
struct FakeTime {
    std::chrono::steady_clock::time_point now{};
    std::vector<std::uint64_t> pauses{};

    // The default client ID is the one written into the expected request strings below, so
    // changing it breaks every log comparison.
    GitHubOAuth oauth(const std::string& base, const std::string& clientID = "Iv1abcdefghij0123456") {
        return GitHubOAuth(
            clientID, base, http::curlTransport(),
            [this](std::uint64_t ns) {
                // Integer division keeps whole seconds only: 5'000'000'000 ns is recorded as 5,
                // and any fraction of a second is dropped.
                pauses.push_back(ns / 1'000'000'000);
                // Moving the clock by exactly the pause is what lets a sign-in reach its deadline
                // without any real waiting.
                now += std::chrono::nanoseconds(ns);
            },
            [this] { return now; });
    }
};

// Must list the headers in the same order the fake logs them.
const std::string headers = " | Accept: application/json | Content-Type: application/x-www-form-urlencoded | User-Agent: Welmora";
const std::string deviceRequest = "POST /login/device/code" + headers + " | client_id=Iv1abcdefghij0123456&scope=repo";
// The device code "dc+1&x=2" must arrive form-encoded: '+' becomes %2B, '&' %26 and '=' %3D, while
// the grant type's colons are left as they are.
const std::string tokenRequest = "POST /login/oauth/access_token" + headers +
                                 " | client_id=Iv1abcdefghij0123456&device_code=dc%2B1%26x%3D2"
                                 "&grant_type=urn:ietf:params:oauth:grant-type:device_code";

// The device code holds '+', '&' and '=' so that every token request checks the form encoding.
std::string deviceCodeReply(int interval, int expiresIn) {
    return R"({"device_code":"dc+1&x=2","user_code":"WDJB-MJHT","verification_uri":"https://github.com/login/device",)"
           R"("interval":)" + std::to_string(interval) + R"(,"expires_in":)" + std::to_string(expiresIn) + "}";
}

struct Outcome {
    std::string result;  // the token, or the error text
    std::vector<std::uint64_t> pauses;
    std::size_t tokenRequests = 0;
    // Counts how often the sign-in showed the user code, which should be exactly once.
    int presented = 0;
};

// Only GitHubOAuthError is caught, so any other exception escapes and fails the test; the log's
// first entry must be the device request, and every later entry a token poll.
Outcome signIn(const SignInReply& deviceCode, const std::vector<SignInReply>& tokenReplies) {
    FakeGitHubWeb fake(deviceCode, tokenReplies);
    FakeTime time;
    Outcome outcome;
    try {
        outcome.result = time.oauth(fake.url()).authorize([&](const GitHubOAuth::DeviceCode& code) {
            ++outcome.presented;
            EXPECT_EQ(code.userCode, "WDJB-MJHT");
            EXPECT_EQ(code.verificationURI, "https://github.com/login/device");
        });
    } catch (const GitHubOAuthError& e) {
        outcome.result = e.what();
    }
    outcome.pauses = time.pauses;
    const auto log = fake.log();
    EXPECT_EQ(log.front(), deviceRequest);
    for (std::size_t i = 1; i < log.size(); ++i) EXPECT_EQ(log[i], tokenRequest);
    // One less than the log size, because the first request is the device-code request.
    outcome.tokenRequests = log.size() - 1;
    return outcome;
}

const std::string pending = R"({"error":"authorization_pending"})";
const std::string expiredText = "The device code expired before you authorized it.";

// A 400 carrying authorization_pending is still treated as pending, and a reply with an
// access_token returns it even if an error field comes with it; each of the three polls is
// preceded by a 5-second pause.
TEST(GitHubOAuth, PollsAtTheIntervalUntilTheTokenArrives) {
    const auto outcome = signIn({200, deviceCodeReply(5, 900)},
                                {{200, pending}, {400, pending}, {200, R"({"access_token":"gho_new","error":"x"})"}});
    EXPECT_EQ(outcome.result, "gho_new");
    EXPECT_EQ(outcome.pauses, (std::vector<std::uint64_t>{5, 5, 5}));
    EXPECT_EQ(outcome.tokenRequests, 3u);
    EXPECT_EQ(outcome.presented, 1);
}

// Trace: pause 5, slow_down with interval 10 sets 10; pending pauses 10; a bare slow_down adds 5
// (15), then another 5 (20) before the token arrives.
TEST(GitHubOAuth, SlowDownReplacesOrLengthensTheInterval) {
    const auto outcome = signIn({200, deviceCodeReply(5, 900)},
                                {{200, R"({"error":"slow_down","interval":10})"},
                                 {200, pending},
                                 {200, R"({"error":"slow_down"})"},
                                 {200, R"({"error":"slow_down"})"},
                                 {200, R"({"access_token":"gho_new"})"}});
    EXPECT_EQ(outcome.result, "gho_new");
    EXPECT_EQ(outcome.pauses, (std::vector<std::uint64_t>{5, 10, 10, 15, 20}));
}

TEST(GitHubOAuth, EndsOnDenialExpiryOrAnUnknownError) {
    struct Row {
        SignInReply deviceCode;
        std::vector<SignInReply> tokenReplies;
        std::string result;
        std::vector<std::uint64_t> pauses;
    };
    // Other rows: a 502 HTML reply is treated like pending until the deadline; expires_in 0 ends
    // with no pause and no poll; interval 0 with 2 seconds pauses at 0 and 1; interval -3 with 1
    // second pauses once.
    const std::vector<Row> rows = {
        {{200, deviceCodeReply(5, 900)}, {{200, pending}, {200, R"({"error":"access_denied"})"}},
         "GitHub authorization was denied.", {5, 5}},
        {{200, deviceCodeReply(5, 900)}, {{400, R"({"error":"expired_token"})"}}, expiredText, {5}},
        {{200, deviceCodeReply(5, 900)}, {{400, R"({"error":"unsupported_grant_type","error_description":"d"})"}},
         "GitHub OAuth error: unsupported_grant_type", {5}},
        // The deadline is checked before each pause: 12 seconds give three polls at 5 seconds.
        {{200, deviceCodeReply(5, 12)}, {{200, pending}}, expiredText, {5, 5, 5}},
        {{200, deviceCodeReply(5, 12)}, {{502, "<html>Bad gateway</html>", "text/html"}}, expiredText, {5, 5, 5}},
        {{200, deviceCodeReply(5, 0)}, {{200, R"({"access_token":"never"})"}}, expiredText, {}},
        // An interval of 0 or less still pauses a second.
        {{200, deviceCodeReply(0, 2)}, {{200, pending}}, expiredText, {1, 1}},
        {{200, deviceCodeReply(-3, 1)}, {{200, pending}}, expiredText, {1}},
    };
    for (const auto& row : rows) {
        const auto outcome = signIn(row.deviceCode, row.tokenReplies);
        EXPECT_EQ(outcome.result, row.result) << row.deviceCode.body;
        EXPECT_EQ(outcome.pauses, row.pauses) << row.deviceCode.body;
        // Each pause is followed by exactly one poll, so the two counts must match.
        EXPECT_EQ(outcome.tokenRequests, row.pauses.size());
        // The code is shown once even when the sign-in later fails.
        EXPECT_EQ(outcome.presented, 1);
    }
}

// If authorize succeeded, result would stay empty and the comparison below would fail; each row
// must also throw with Kind::server.
TEST(GitHubOAuth, AnUnusableDeviceCodeReplyFailsBeforeAnythingIsPresented) {
    struct Row {
        SignInReply reply;
        std::string result;
    };
    const std::vector<Row> rows = {
        {{404, R"({"device_code":"x"})"}, "GitHub OAuth error: device code request failed (HTTP 404)"},
        {{200, "<html></html>", "text/html"}, "GitHub OAuth error: device code request failed (HTTP 200)"},
        {{200, R"({"error":"unauthorized_client","error_description":"The client is not set up for device flow."})"},
         "GitHub OAuth error: The client is not set up for device flow."},
        {{200, R"({"device_code":"d","user_code":"u","verification_uri":"not a url"})"},
         "GitHub OAuth error: malformed device code response"},
        {{200, R"({"device_code":"d","user_code":7,"verification_uri":"https://github.com/login/device"})"},
         "GitHub OAuth error: malformed device code response"},
    };
    for (const auto& row : rows) {
        FakeGitHubWeb fake(row.reply, {{200, R"({"access_token":"never"})"}});
        FakeTime time;
        int presented = 0;
        std::string result;
        try {
            time.oauth(fake.url()).authorize([&](const GitHubOAuth::DeviceCode&) { ++presented; });
        } catch (const GitHubOAuthError& e) {
            result = e.what();
            EXPECT_EQ(e.kind(), GitHubOAuthError::Kind::server);
        }
        EXPECT_EQ(result, row.result) << row.reply.body;
        EXPECT_EQ(presented, 0);
        // No poll may follow a failed device-code request.
        EXPECT_EQ(fake.log(), std::vector<std::string>{deviceRequest});
    }
}

// An interval given as the string "7" is not taken and falls back to 5, and a missing expires_in
// becomes 900; the empty token script is never read because no poll happens.
TEST(GitHubOAuth, ReadsTheDeviceCodeWithItsDefaults) {
    FakeGitHubWeb fake({200, R"({"device_code":"d","user_code":"u","verification_uri":"https://github.com/login/device",)"
                             R"("interval":"7"})"},
                       {});
    FakeTime time;
    const auto code = time.oauth(fake.url()).requestDeviceCode();
    EXPECT_EQ(code.deviceCode, "d");
    EXPECT_EQ(code.interval, 5);
    EXPECT_EQ(code.expiresIn, 900);
}

TEST(GitHubOAuth, WithoutAClientIdNothingIsSent) {
    FakeGitHubWeb fake({200, deviceCodeReply(5, 900)}, {{200, R"({"access_token":"never"})"}});
    FakeTime time;
    const auto oauth = time.oauth(fake.url(), "");
    EXPECT_FALSE(oauth.isConfigured());
    try {
        // Reaching the next line means authorize returned normally, which is itself a failure.
        oauth.authorize([](const GitHubOAuth::DeviceCode&) { ADD_FAILURE() << "presented"; });
        ADD_FAILURE() << "no error";
    } catch (const GitHubOAuthError& e) {
        EXPECT_EQ(e.kind(), GitHubOAuthError::Kind::notConfigured);
        EXPECT_STREQ(e.what(), "GitHub OAuth isn't set up (no Client ID). Register an OAuth App with Device Flow and set "
                               "WELMORA_GITHUB_CLIENT_ID to its Client ID.");
    }
    // The missing client ID is caught before any request goes out.
    EXPECT_TRUE(fake.log().empty());
}

// The transport always throws; the error passes out of authorize and pollForToken unchanged, not
// wrapped in GitHubOAuthError.
TEST(GitHubOAuth, NetworkFailuresEndTheSignIn) {
    FakeTime time;
    int calls = 0;
    GitHubOAuth oauth("Iv1abcdefghij0123456", "https://github.example",
                      [&](const http::Request&) -> http::Response {
                          ++calls;
                          throw http::TransportError("Could not connect to github.example");
                      },
                      [&](std::uint64_t) {}, [&] { return time.now; });
    EXPECT_THROW(oauth.authorize([](const GitHubOAuth::DeviceCode&) {}), http::TransportError);
    // One call: the failed device-code request is not retried.
    EXPECT_EQ(calls, 1);
    GitHubOAuth::DeviceCode code{"d", "u", "https://github.example/login/device", 5, 900};
    // The no-op pause and fixed clock let pollForToken reach the transport at once with a code
    // that has not expired.
    EXPECT_THROW(oauth.pollForToken(code), http::TransportError);
    EXPECT_EQ(calls, 2);
}

TEST(GitHubOAuth, PlainHttpGoesOnlyToThisMachine) {
    FakeTime time;
    const auto oauth = time.oauth("http://github.example");
    try {
        oauth.requestDeviceCode();
        ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "The GitHub sign-in request was not sent: github.example is addressed over plain http. Use an https address.");
    }
}

}  // namespace
}  // namespace welmora::publish
