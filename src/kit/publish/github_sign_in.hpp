#pragma once
// Signing in to GitHub for publishing with the OAuth device flow: Welmora asks for a device code,
// shows the user a short code to type on GitHub's page, and polls until GitHub hands out a token,
// refuses, or the code expires. The password never passes through Welmora.
#include "kit/support/error.hpp"
#include "kit/support_http/http.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace welmora::publish {

class GitHubOAuthError : public Error {
public:
    enum class Kind { server, notConfigured, denied, expired };

    static GitHubOAuthError server(const std::string& message);
    static GitHubOAuthError notConfigured();
    static GitHubOAuthError denied();
    static GitHubOAuthError expired();

    Kind kind() const { return kind_; }

private:
    GitHubOAuthError(Kind kind, const std::string& text) : Error(text), kind_(kind) {}
    Kind kind_;
};

class GitHubOAuth {
public:
    // The one scope asked for.
    static constexpr const char* scope = "repo";

    struct DeviceCode {
        std::string deviceCode{};       // polled with
        std::string userCode{};         // typed by the user
        std::string verificationURI{};  // where the user types it
        std::int64_t interval = 5;      // seconds between polls, at least
        std::int64_t expiresIn = 900;   // seconds the code lives
    };

    // A pause of that many nanoseconds; never fails.
    using Sleep = std::function<void(std::uint64_t nanoseconds)>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `base` is GitHub's web address (https; plain http only for this machine). An empty
    // `clientID` means sign-in is not set up.
    GitHubOAuth(std::string clientID, std::string base, http::Transport transport = http::curlTransport(),
                Sleep sleep = {}, Clock clock = {});

    bool isConfigured() const { return !clientID_.empty(); }

    // The whole sign-in: the device code, `present` called once with it (it must return at
    // once), then polling. Returns the access token.
    std::string authorize(const std::function<void(const DeviceCode&)>& present) const;

    DeviceCode requestDeviceCode() const;
    std::string pollForToken(const DeviceCode& code) const;

private:
    http::Response postForm(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields) const;

    std::string clientID_;
    std::string base_;
    http::Transport transport_;
    Sleep sleep_;
    Clock clock_;
};

}  // namespace welmora::publish
