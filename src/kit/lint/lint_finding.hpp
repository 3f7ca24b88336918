#pragma once
// One finding of the vault linter: a rule id, its severity, the note it is about (absent for
// findings about a tag as such), the sentence shown to the user and, for renames, a proposed fix.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace welmora {

struct LintFinding {
    enum class Severity { info, warning };

    std::string rule;
    Severity severity = Severity::info;
    std::optional<std::string> path;
    std::string message;
    std::optional<std::string> suggestion;

    // "info" or "warning".
    static std::string_view rawValue(Severity severity);

    friend bool operator==(const LintFinding&, const LintFinding&) = default;
};

// {"rule", "severity", "path"?, "message", "suggestion"?}; absent optionals are left out.
void to_json(nlohmann::json& json, const LintFinding& finding);
// Missing optional keys give absent fields; any other missing key, a value of the wrong type or
// an unknown severity throws nlohmann::json::exception.
void from_json(const nlohmann::json& json, LintFinding& finding);

}  // namespace welmora
