#pragma once
// What a key may do (APIScope), who is calling (APIIdentity) and the per-request context of the
// local API: the caller's identity once the key is checked, the body limit and the JSON form of
// answers and dates.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace welmora {

enum class APIScope { read, write };

// "read" or "write".
std::string_view rawValue(APIScope scope);
// The scope named exactly "read" or "write" (case-sensitive); nothing for any other text.
std::optional<APIScope> scopeFromString(std::string_view text);

struct APIIdentity {
    std::string label;
    std::set<APIScope> scopes;
    std::vector<std::string> folderAllowlist;  // empty admits every folder
};

using Date = std::chrono::system_clock::time_point;

// RFC 3339 in UTC with whole seconds and the zone "Z": "2026-12-11T17:30:00Z".
std::string iso8601(Date date);
// The same form for a whole-second instant; covers years that Date cannot hold (before 1678 or
// after 2262), as YAML dates may carry.
std::string iso8601(std::chrono::sys_seconds instant);
// Reads an RFC 3339 date-time with "Z" or a numeric offset and no fractional seconds; nothing
// for any other text or for an instant outside the range of Date.
std::optional<Date> parseISO8601(std::string_view text);

struct WelmoraRequestContext {
    // Largest request body the REST routes accept (2 MiB); the MCP route sets its own.
    static constexpr std::size_t requestBodyLimit = 2 * 1024 * 1024;

    std::optional<APIIdentity> identity;  // set by the authentication middleware only

    // The response encoder: compact JSON, "/" written as itself, UTF-8 passed through (invalid
    // UTF-8 replaced rather than failing).
    static std::string encode(const nlohmann::json& json);
};

}  // namespace welmora
