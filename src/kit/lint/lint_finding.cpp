/*
 * Converts a LintFinding to and from JSON with nlohmann::json so findings can be written out and
 * read back. to_json leaves absent optionals out, and from_json builds into a local value that is
 * moved into the target only at the end, so a throw partway leaves the target unchanged.
 */
#include "kit/lint/lint_finding.hpp"

#include <nlohmann/json.hpp>

namespace welmora {

std::string_view LintFinding::rawValue(Severity severity) {
    // Any severity that is not warning gives "info", so the two enum values map one to one.
    return severity == Severity::warning ? "warning" : "info";
}

void to_json(nlohmann::json& json, const LintFinding& finding) {
    json = nlohmann::json::object();
    json["rule"] = finding.rule;
    json["severity"] = LintFinding::rawValue(finding.severity);
    if (finding.path) json["path"] = *finding.path;
    json["message"] = finding.message;
    if (finding.suggestion) json["suggestion"] = *finding.suggestion;
}

void from_json(const nlohmann::json& json, LintFinding& finding) {
    LintFinding out;
    json.at("rule").get_to(out.rule);
    const std::string severity = json.at("severity").get<std::string>();
    if (severity == "warning") {
        out.severity = LintFinding::Severity::warning;
    } else if (severity == "info") {
        out.severity = LintFinding::Severity::info;
    } else {
        throw nlohmann::json::other_error::create(501, "unknown severity \"" + severity + "\"", &json);
    }
    // A key that is present but null counts as absent, just like a missing key.
    if (auto it = json.find("path"); it != json.end() && !it->is_null()) out.path = it->get<std::string>();
    json.at("message").get_to(out.message);
    if (auto it = json.find("suggestion"); it != json.end() && !it->is_null()) out.suggestion = it->get<std::string>();
    finding = std::move(out);
}

}  // namespace welmora
