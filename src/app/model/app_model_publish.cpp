// Publishing from the model's side: what the publishing store asks of the model (the open vault
// and the enhance planner of its site builds).
#include "app/model/app_model.hpp"

#include "kit/ai/llm_config.hpp"
#include "kit/vault/vault.hpp"

#include <utility>

namespace welmora {

namespace fs = std::filesystem;

// ---- what the publishing store takes from the model ----

std::optional<fs::path> AppModel::vaultRoot() const {
    if (!session_.vault()) return std::nullopt;
    return session_.vault()->root();
}

EnhancePlanHook AppModel::enhancePlanner() const {
    if (!session_.vault()) return {};
    try {
        const LLMConfig config = llmConfig();
        std::shared_ptr<const LLMProvider> provider = config.makeProvider();
        if (!provider) return {};
        // No error handler: a failed plan falls back to plain structuring.
        return EnhancePlanner::cachingPlanner(session_.vault()->root(), std::move(provider), config.model(config.selectedProvider()));
    } catch (const std::exception&) {
        return {};  // settings that make no provider: the build structures only
    }
}

}  // namespace welmora
