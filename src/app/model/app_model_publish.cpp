// Publishing marks on the open note: whether it goes into the published site and how the site
// builder may enhance it, both kept in the note's frontmatter.
#include "app/model/app_model.hpp"
#include "app/model/app_model_batch.hpp"

#include "kit/markdown/frontmatter.hpp"

namespace welmora {

const std::string& AppModel::currentEditorText() const { return isDirty_ ? liveContent_ : editorContent_; }

bool AppModel::writeFrontmatterKey(std::string_view key, std::string_view value) {
    std::string text = Frontmatter::setValue(currentEditorText(), key, value);
    // A failed save reports itself and leaves the editor's text as it was.
    if (!writeSelected(text)) return false;
    liveContent_ = text;
    set(Field::stats, stats_, DocStats(text));
    set(Field::editorContent, editorContent_, std::move(text));
    ++editorReloadToken_;
    changed(Field::editorReloadToken);
    return true;
}

void AppModel::togglePublished() {
    if (!selectedNote_) return;
    Batch batch(*this);
    const bool published = isCurrentNotePublished_;
    if (writeFrontmatterKey("published", published ? "false" : "true"))
        set(Field::isCurrentNotePublished, isCurrentNotePublished_, !published);
}

EnhanceMode AppModel::currentEnhanceMode() const {
    auto parsed = Frontmatter::parse(currentEditorText());
    return parsed.frontmatter ? parsed.frontmatter->enhanceMode() : EnhanceMode::off;
}

void AppModel::setEnhanceMode(EnhanceMode mode) {
    if (!selectedNote_) return;
    Batch batch(*this);
    writeFrontmatterKey("enhance", mode == EnhanceMode::ai ? "ai" : mode == EnhanceMode::structure ? "true" : "false");
}

}  // namespace welmora
