// Publishing from the model's side: the marks on the open note (whether it goes into the
// published site and how the site builder may enhance it, both kept in the note's frontmatter),
// and what the publishing store takes from the model (the open vault, the enhance planner, the
// poster of its jobs' reports).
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

EnhancePlanHook AppModel::makeEnhancePlanner() const {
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

AppModel::MainPoster AppModel::mainPoster() {
    return [main = &main_, alive = std::weak_ptr<int>(alive_), this](std::function<void()> step) {
        main->post([alive, this, step = std::move(step)] {
            if (!alive.lock()) return;
            Batch batch(*this);
            step();
        });
    };
}

PublishingStore::Host AppModel::publishingHost() {
    PublishingStore::Host host;
    host.vaultRoot = [this]() -> std::optional<fs::path> {
        if (!session_.vault()) return std::nullopt;
        return session_.vault()->root();
    };
    host.vaultID = [this] { return vaultID_; };
    host.enhancePlanner = [this] { return makeEnhancePlanner(); };
    host.post = mainPoster();
    host.clock = services_.clock;
    host.environment = services_.environment;
    host.resources = services_.resources;
    host.openURL = services_.openURL;
    // The default settings keep their tokens in the model's keyring; injected ones keep their own.
    if (!services_.publishStore) host.keyring = keyring_;
    return host;
}

}  // namespace welmora
