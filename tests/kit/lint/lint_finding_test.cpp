/*
 * Checks the JSON form of LintFinding. A missing path and a missing suggestion are left out, full
 * and bare findings read back as equal values, and an unknown severity or a missing rule, severity
 * or message makes the read throw.
 */
#include "kit/lint/lint_finding.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using welmora::LintFinding;
using Severity = LintFinding::Severity;

namespace {

// Builds a warning with its fields in order: rule, severity, path, message, suggestion.
LintFinding warning(std::string rule, std::optional<std::string> path, std::string message,
                    std::optional<std::string> suggestion = std::nullopt) {
    return {std::move(rule), Severity::warning, std::move(path), std::move(message), std::move(suggestion)};
}
LintFinding info(std::string rule, std::optional<std::string> path, std::string message) {
    return {std::move(rule), Severity::info, std::move(path), std::move(message), std::nullopt};
}

}  // namespace

TEST(LintFinding, JSONFormLeavesOutAbsentFieldsAndRefusesUnknownSeverities) {
    LintFinding full = warning("tag-typo", "a.md", "m", "s");
    LintFinding bare = info("orphan-tag", std::nullopt, "m");
    EXPECT_EQ(nlohmann::json(bare), nlohmann::json::parse(R"({"rule":"orphan-tag","severity":"info","message":"m"})"));
    EXPECT_EQ(nlohmann::json(full),
              nlohmann::json::parse(R"({"rule":"tag-typo","severity":"warning","path":"a.md","message":"m","suggestion":"s"})"));
    for (const LintFinding& f : {full, bare}) EXPECT_EQ(nlohmann::json(f).get<LintFinding>(), f);

    // Refused in turn: the severity "error", then no rule, no severity and no message.
    for (const char* bad : {R"({"rule":"r","severity":"error","message":"m"})", R"({"severity":"info","message":"m"})",
                            R"({"rule":"r","message":"m"})", R"({"rule":"r","severity":"info"})"}) {
        EXPECT_THROW(nlohmann::json::parse(bad).get<LintFinding>(), nlohmann::json::exception) << bad;
    }
}
