#pragma once
// Enhance results kept on disk, one JSON file per prompt version, model identifier and note
// body, so that publishing an unchanged note again reuses the model's earlier answer.
#include "kit/markdown/enhance_plan.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace welmora {

namespace EnhancePlanner {
// Part of every cache key: a change of the planner's prompts or tools invalidates earlier
// cached results.
inline constexpr int promptVersion = 2;
}  // namespace EnhancePlanner

class PlanCache {
public:
    // Touches nothing on disk.
    explicit PlanCache(std::filesystem::path directory) : directory_(std::move(directory)) {}

    const std::filesystem::path& directory() const { return directory_; }

    // "v<prompt version>\n<model>\n<body>": what the file name digests.
    static std::string keyText(std::string_view body, std::string_view model);
    // The directory, then the key text's SHA-256 in lowercase hex and ".json".
    std::filesystem::path fileURL(std::string_view body, std::string_view model) const;

    // The cached result, or nothing when the file is missing, unreadable or not a whole result.
    std::optional<EnhanceResult> load(std::string_view body, std::string_view model) const noexcept;
    // Stores the result atomically, creating the directory first; failures are ignored (the
    // next build simply asks the model again).
    void save(const EnhanceResult& result, std::string_view body, std::string_view model) const noexcept;

private:
    std::filesystem::path directory_;
};

}  // namespace welmora
