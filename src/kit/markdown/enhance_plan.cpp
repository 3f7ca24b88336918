/*
 * Converts enhancement plans and results to and from JSON through nlohmann's ADL hooks, and finds
 * a section plan by heading id. Each from_json builds its value in a local and assigns it only
 * after every check passes, so a throw leaves the target unchanged. Nested values decode through
 * these same hooks via get.
 */
#include "kit/markdown/enhance_plan.hpp"

#include <nlohmann/json.hpp>

namespace welmora {
namespace {

// Returns j unchanged. Its only effect is the throw when j is not an object.
const nlohmann::json& objectOf(const nlohmann::json& j, const char* what) {
    if (!j.is_object()) throw EnhancePlanDecodingError(std::string("enhance plan: ") + what + " is not an object");
    return j;
}

// Only absence throws here. A present null is returned and then fails the caller's type check,
// such as stringValue.
const nlohmann::json& required(const nlohmann::json& j, const char* key) {
    const auto it = j.find(key);
    if (it == j.end()) throw EnhancePlanDecodingError(std::string("enhance plan: missing \"") + key + "\"");
    return *it;
}

std::string stringValue(const nlohmann::json& v, const char* key) {
    if (!v.is_string()) throw EnhancePlanDecodingError(std::string("enhance plan: \"") + key + "\" is not a string");
    return v.get<std::string>();
}

// Absent and null both give nullopt. Any other non-string throws.
std::optional<std::string> optionalString(const nlohmann::json& j, const char* key) {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    return stringValue(*it, key);
}

const nlohmann::json& arrayValue(const nlohmann::json& v, const char* key) {
    if (!v.is_array()) throw EnhancePlanDecodingError(std::string("enhance plan: \"") + key + "\" is not a list");
    return v;
}

}  // namespace

// Linear scan, so with duplicate ids the first wins. The pointer is into sections and stays valid
// only while sections is unchanged.
const SectionPlan* EnhancePlan::plan(std::string_view id) const {
    for (const SectionPlan& s : sections) {
        if (s.id == id) return &s;
    }
    return nullptr;
}

void to_json(nlohmann::json& j, const SectionPlan& plan) {
    j = nlohmann::json::object();
    j["id"] = plan.id;
    if (plan.summary) j["summary"] = *plan.summary;
    // Written even when empty, because from_json requires the key.
    j["keyPoints"] = plan.keyPoints;
    if (plan.collapse) j["collapse"] = *plan.collapse;
}

void from_json(const nlohmann::json& j, SectionPlan& plan) {
    objectOf(j, "section");
    SectionPlan out;
    out.id = stringValue(required(j, "id"), "id");
    out.summary = optionalString(j, "summary");
    // Every element must be a string. A bad one is reported under the key "keyPoints".
    for (const nlohmann::json& point : arrayValue(required(j, "keyPoints"), "keyPoints")) {
        out.keyPoints.push_back(stringValue(point, "keyPoints"));
    }
    if (const auto it = j.find("collapse"); it != j.end() && !it->is_null()) {
        if (!it->is_boolean()) throw EnhancePlanDecodingError("enhance plan: \"collapse\" is not a Boolean");
        out.collapse = it->get<bool>();
    }
    plan = std::move(out);
}

void to_json(nlohmann::json& j, const EnhancePlan& plan) {
    j = nlohmann::json::object();
    if (plan.documentSummary) j["documentSummary"] = *plan.documentSummary;
    j["sections"] = nlohmann::json::array();
    // push_back converts each section through to_json for SectionPlan.
    for (const SectionPlan& s : plan.sections) j["sections"].push_back(s);
}

void from_json(const nlohmann::json& j, EnhancePlan& plan) {
    objectOf(j, "plan");
    EnhancePlan out;
    out.documentSummary = optionalString(j, "documentSummary");
    for (const nlohmann::json& s : arrayValue(required(j, "sections"), "sections")) {
        out.sections.push_back(s.get<SectionPlan>());
    }
    plan = std::move(out);
}

void to_json(nlohmann::json& j, const EnhanceResult& result) {
    j = nlohmann::json::object();
    j["plan"] = result.plan;
    if (result.restructuredBody) j["restructuredBody"] = *result.restructuredBody;
}

void from_json(const nlohmann::json& j, EnhanceResult& result) {
    objectOf(j, "result");
    EnhanceResult out;
    // "plan" is required. A null one fails in objectOf with "plan is not an object".
    out.plan = required(j, "plan").get<EnhancePlan>();
    out.restructuredBody = optionalString(j, "restructuredBody");
    result = std::move(out);
}

}  // namespace welmora
