// Publishing from the model's side: the marks on the open note (whether it goes into the
// published site and how the site builder may enhance it, both kept in the note's frontmatter),
// and what the publishing store asks of the model (the open vault and the enhance planner).
#include "app/model/app_model.hpp"
#include "app/model/app_model_batch.hpp"

#include "kit/ai/llm_config.hpp"
#include "kit/markdown/frontmatter.hpp"
#include "kit/vault/vault.hpp"

#include <utility>

namespace welmora {

namespace fs = std::filesystem;

bool AppModel::writeFrontmatterKey(std::string_view key, std::string_view value) {
    std::optional<std::string> written = Frontmatter::setValue(editing_.currentEditorText(), key, value);
    // A block the key cannot be set in without breaking it is left alone, and says so.
    if (!written) {
        setStatus("Save failed: the frontmatter could not be changed without breaking it");
        return false;
    }
    std::string text = std::move(*written);
    // A failed save reports itself and leaves the editor's text as it was.
    if (!editing_.writeSelected(text)) return false;
    editing_.showWrittenText(std::move(text));
    return true;
}

void AppModel::togglePublished() {
    if (!editing_.selectedNote()) return;
    Batch batch(*this);
    // The note's file is written: an outside change the banner asks about is answered first.
    if (!editing_.settleOutsideChange()) {
        editing_.waitForAnswer([this] { togglePublished(); });
        return;
    }
    const bool published = isCurrentNotePublished_;
    if (writeFrontmatterKey("published", published ? "false" : "true"))
        set(Field::isCurrentNotePublished, isCurrentNotePublished_, !published);
}

EnhanceMode AppModel::currentEnhanceMode() const {
    auto parsed = Frontmatter::parse(editing_.currentEditorText());
    return parsed.frontmatter ? parsed.frontmatter->enhanceMode() : EnhanceMode::off;
}

void AppModel::setEnhanceMode(EnhanceMode mode) {
    if (!editing_.selectedNote()) return;
    Batch batch(*this);
    if (!editing_.settleOutsideChange()) {
        editing_.waitForAnswer([this, mode] { setEnhanceMode(mode); });
        return;
    }
    writeFrontmatterKey("enhance", mode == EnhanceMode::ai ? "ai" : mode == EnhanceMode::structure ? "true" : "false");
}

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
