/*
 * Runs GitHub's OAuth device flow. authorize asks for a device code, hands it to the caller's
 * present callback, then polls the token endpoint until the user approves, the flow fails or the
 * code's lifetime runs out. Both requests are form-encoded POSTs built by postForm on top of
 * gitHubRequest, so the same http(s) and loopback rules apply to the sign-in base address. Waiting
 * and time come from the sleep and clock functions, which default to a real thread sleep and the
 * steady clock. Each failure ends as a GitHubOAuthError of its own kind.
 */
#include "kit/publish/github_sign_in.hpp"

#include "kit/publish/github_client.hpp"
#include "kit/support/json_read.hpp"
#include "kit/support/url.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <thread>

namespace welmora::publish {

using nlohmann::json;

namespace {

// Percent-encodes a form field: unreserved characters and the query characters that carry no
// meaning in a form stay; "&", "=", "+" and everything else are escaped.
std::string formEncoded(std::string_view text) { return url::percentEncode(text, "-._~:/?@!$'()*,;"); }

// Seconds as nanoseconds, held to what 64 bits carry.
std::uint64_t nanoseconds(std::int64_t seconds) {
    constexpr std::uint64_t perSecond = 1'000'000'000;
    // A zero or negative interval is raised to 1 second, so polling never runs without a pause.
    const auto s = static_cast<std::uint64_t>(std::max<std::int64_t>(seconds, 1));
    // The result saturates instead of overflowing: 5 gives 5,000,000,000, while anything above
    // max/1e9 (about 18.4 billion seconds) gives the largest value.
    if (s > std::numeric_limits<std::uint64_t>::max() / perSecond) return std::numeric_limits<std::uint64_t>::max();
    return s * perSecond;
}

}  // namespace

GitHubOAuthError GitHubOAuthError::server(const std::string& message) {
    return GitHubOAuthError(Kind::server, "GitHub OAuth error: " + message);
}
GitHubOAuthError GitHubOAuthError::notConfigured() {
    return GitHubOAuthError(Kind::notConfigured,
                            "GitHub OAuth isn't set up (no Client ID). Register an OAuth App with Device Flow and set "
                            "WELMORA_GITHUB_CLIENT_ID to its Client ID.");
}
GitHubOAuthError GitHubOAuthError::denied() { return GitHubOAuthError(Kind::denied, "GitHub authorization was denied."); }
GitHubOAuthError GitHubOAuthError::expired() {
    return GitHubOAuthError(Kind::expired, "The device code expired before you authorized it.");
}

GitHubOAuth::GitHubOAuth(std::string clientID, std::string base, http::Transport transport, Sleep sleep, Clock clock)
    : clientID_(std::move(clientID)), base_(std::move(base)), transport_(std::move(transport)), sleep_(std::move(sleep)),
      clock_(std::move(clock)) {
    // A null sleep or clock is replaced here, so pollForToken can call both without checking.
    // Passing other functions controls the waits and the deadline.
    if (!sleep_) sleep_ = [](std::uint64_t ns) { std::this_thread::sleep_for(std::chrono::nanoseconds(ns)); };
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

http::Response GitHubOAuth::postForm(const std::string& path,
                                     const std::vector<std::pair<std::string, std::string>>& fields) const {
    http::Request request = gitHubRequest(base_, path, "GitHub sign-in request");
    request.method = "POST";
    request.headers = {{"Accept", "application/json"},
                       {"Content-Type", "application/x-www-form-urlencoded"},
                       {"User-Agent", "Welmora"}};
    for (const auto& [name, value] : fields) {
        // Fields are joined in order with "&", each name and value encoded separately, giving for
        // example client_id=ID&scope=S.
        if (!request.body.empty()) request.body += '&';
        request.body += formEncoded(name) + "=" + formEncoded(value);
    }
    return transport_(request);
}

GitHubOAuth::DeviceCode GitHubOAuth::requestDeviceCode() const {
    const auto response = postForm("login/device/code", {{"client_id", clientID_}, {"scope", scope}});
    // A non-200 status, or a body that is not a JSON object, ends here with the status in the
    // message.
    const auto doc = response.status == 200 ? json_read::parseObject(response.body) : std::nullopt;
    if (!doc) throw GitHubOAuthError::server("device code request failed (HTTP " + std::to_string(response.status) + ")");
    const std::string* deviceCode = json_read::string(*doc, "device_code");
    const std::string* userCode = json_read::string(*doc, "user_code");
    const std::string* verification = json_read::string(*doc, "verification_uri");
    const auto parsedURI = verification ? url::parse(*verification) : std::nullopt;
    // The verification address must parse with a scheme. A missing or bad field reports GitHub's
    // error_description when the reply has one.
    if (!deviceCode || !userCode || !parsedURI || parsedURI->scheme.empty()) {
        throw GitHubOAuthError::server(json_read::stringOr(*doc, "error_description", "malformed device code response"));
    }
    DeviceCode code{*deviceCode, *userCode, *verification};
    // When GitHub omits these values, 5 seconds between polls and a 900-second lifetime are used.
    code.interval = json_read::integer(*doc, "interval").value_or(5);
    code.expiresIn = json_read::integer(*doc, "expires_in").value_or(900);
    return code;
}

std::string GitHubOAuth::pollForToken(const DeviceCode& code) const {
    std::int64_t interval = code.interval;
    // The lifetime is clamped to 0..2^32 seconds. A negative expiresIn gives 0, so the loop never
    // runs and expired is thrown at once.
    const auto lifetime = std::chrono::seconds(std::clamp<std::int64_t>(code.expiresIn, 0, std::int64_t{1} << 32));
    const auto deadline = clock_() + lifetime;
    // The deadline is checked before each sleep, so the last request may go out up to one interval
    // after it.
    while (clock_() < deadline) {
        // The sleep comes first, so even the first poll waits a full interval.
        sleep_(nanoseconds(interval));
        const auto response = postForm("login/oauth/access_token",
                                       {{"client_id", clientID_},
                                        {"device_code", code.deviceCode},
                                        {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}});
        // The status is not read: GitHub answers a pending sign-in with 200 or 400 alike.
        const auto doc = json_read::parseObject(response.body);
        // A reply that is not a JSON object, whatever its status, is treated as still pending. A
        // reply with neither a token nor an error is treated the same way below.
        if (!doc) continue;
        if (const std::string* token = json_read::string(*doc, "access_token")) return *token;
        const std::string* error = json_read::string(*doc, "error");
        if (!error || *error == "authorization_pending") continue;
        if (*error == "slow_down") {
            // The reply's own interval wins. Otherwise 5 seconds are added, so 5 becomes 10,
            // unless adding would overflow, in which case the interval stays as it is.
            const std::int64_t longer = interval > std::numeric_limits<std::int64_t>::max() - 5 ? interval : interval + 5;
            interval = json_read::integer(*doc, "interval").value_or(longer);
        } else if (*error == "access_denied") {
            throw GitHubOAuthError::denied();
        } else if (*error == "expired_token") {
            throw GitHubOAuthError::expired();
        } else {
            // Any other error code ends the flow, with GitHub's code as the message.
            throw GitHubOAuthError::server(*error);
        }
    }
    // Reached only when the deadline passes without a token.
    throw GitHubOAuthError::expired();
}

std::string GitHubOAuth::authorize(const std::function<void(const DeviceCode&)>& present) const {
    // Checked before any request, so an unconfigured client sends nothing.
    if (!isConfigured()) throw GitHubOAuthError::notConfigured();
    const DeviceCode code = requestDeviceCode();
    // present runs before polling starts, so the user code and verification address can be shown
    // while pollForToken waits.
    present(code);
    return pollForToken(code);
}

}  // namespace welmora::publish
