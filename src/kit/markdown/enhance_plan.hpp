#pragma once
// What an enhancement of a note carries: per-section summaries, key points and open/closed
// state, a document summary, and optionally a restructured body. Stored as JSON.
#include "kit/support/error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace welmora {

struct SectionPlan {
    std::string id;                       // the heading id of the section ("id")
    std::optional<std::string> summary;   // "summary"
    std::vector<std::string> keyPoints;   // "keyPoints", required when decoding, always written
    std::optional<bool> collapse;         // "collapse": true starts closed, false open
    friend bool operator==(const SectionPlan&, const SectionPlan&) = default;
};

struct EnhancePlan {
    std::optional<std::string> documentSummary;  // "documentSummary"
    std::vector<SectionPlan> sections;           // "sections"

    bool isEmpty() const { return !documentSummary && sections.empty(); }
    static EnhancePlan empty() { return {}; }
    // The first section plan whose id equals `id` exactly.
    const SectionPlan* plan(std::string_view id) const;
    friend bool operator==(const EnhancePlan&, const EnhancePlan&) = default;
};

struct EnhanceResult {
    EnhancePlan plan;                              // "plan"
    std::optional<std::string> restructuredBody;   // "restructuredBody"
    friend bool operator==(const EnhanceResult&, const EnhanceResult&) = default;
};

// A plan's JSON lacks a required key or holds a value of the wrong type.
class EnhancePlanDecodingError : public Error {
public:
    using Error::Error;
};

// JSON coding (nlohmann ADL hooks): absent optionals are left out when writing and may be
// missing or null when reading; unknown keys are ignored; decoding throws
// EnhancePlanDecodingError.
void to_json(nlohmann::json& j, const SectionPlan& plan);
void from_json(const nlohmann::json& j, SectionPlan& plan);
void to_json(nlohmann::json& j, const EnhancePlan& plan);
void from_json(const nlohmann::json& j, EnhancePlan& plan);
void to_json(nlohmann::json& j, const EnhanceResult& result);
void from_json(const nlohmann::json& j, EnhanceResult& result);

}  // namespace welmora
