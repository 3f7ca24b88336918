#pragma once
// Addresses of the remote services Welmora talks to. Each has a public default that an
// environment variable may replace (a test points it at a fake server on 127.0.0.1).
#include "kit/support/environment.hpp"

#include <string>
#include <string_view>

namespace welmora::services {

struct ServiceAddress {
    std::string_view variable;      // the environment variable that replaces the default
    std::string_view defaultValue;  // the public address
};

// The Anthropic API: scheme and host, no path.
inline constexpr ServiceAddress anthropicAPI{"WELMORA_ANTHROPIC_BASE_URL", "https://api.anthropic.com"};
// The OpenAI API, with its version path.
inline constexpr ServiceAddress openAIAPI{"WELMORA_OPENAI_BASE_URL", "https://api.openai.com/v1"};
// The Gemini API, with its version path.
inline constexpr ServiceAddress geminiAPI{"WELMORA_GEMINI_BASE_URL", "https://generativelanguage.googleapis.com/v1beta"};
// The GitHub REST API: scheme and host, no path.
inline constexpr ServiceAddress githubAPI{"WELMORA_GITHUB_API_URL", "https://api.github.com"};
// The GitHub web site, under which the device sign-in routes lie: scheme and host, no path.
inline constexpr ServiceAddress githubWeb{"WELMORA_GITHUB_URL", "https://github.com"};
// The domain under which GitHub Pages serves user and project sites ("owner.github.io").
inline constexpr std::string_view githubPagesDomain = "github.io";
// The client id of Welmora's GitHub OAuth App. None is built in: empty means sign-in is not set up.
inline constexpr ServiceAddress githubClientID{"WELMORA_GITHUB_CLIENT_ID", ""};

// The variable's value when it is set and not empty, else the default.
std::string address(const ServiceAddress& service, const Environment& environment);

}  // namespace welmora::services
