#include "kit/ai/plan_cache.hpp"

#include "kit/support/files.hpp"
#include "kit/support/sha256.hpp"

#include <nlohmann/json.hpp>

#include <system_error>

namespace welmora {

std::string PlanCache::keyText(std::string_view body, std::string_view model) {
    std::string key = "v" + std::to_string(EnhancePlanner::promptVersion) + "\n";
    key.reserve(key.size() + model.size() + 1 + body.size());
    key.append(model);
    key += '\n';
    key.append(body);
    return key;
}

std::filesystem::path PlanCache::fileURL(std::string_view body, std::string_view model) const {
    return directory_ / (sha256Hex(keyText(body, model)) + ".json");
}

std::optional<EnhanceResult> PlanCache::load(std::string_view body, std::string_view model) const noexcept {
    try {
        const std::string bytes = files::readFile(fileURL(body, model));
        const nlohmann::json json = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
        if (json.is_discarded()) return std::nullopt;
        return json.get<EnhanceResult>();
    } catch (const std::exception&) {
        // Missing, unreadable or not a whole result: a miss.
        return std::nullopt;
    }
}

void PlanCache::save(const EnhanceResult& result, std::string_view body, std::string_view model) const noexcept {
    try {
        std::error_code ignored;
        std::filesystem::create_directories(directory_, ignored);
        // Strict encoding: a text that is not UTF-8 makes no file rather than a damaged one.
        const std::string bytes = nlohmann::json(result).dump();
        files::writeAtomically(fileURL(body, model), bytes);
    } catch (const std::exception&) {
        // A result that was not kept only means the next build asks the model again.
    }
}

}  // namespace welmora
