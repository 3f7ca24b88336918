// Vault::load: reads one note afresh and renders it; nothing is cached.
#include "kit/markdown/markdown_renderer.hpp"
#include "kit/support/files.hpp"
#include "kit/vault/vault.hpp"

namespace welmora {

LoadedNote Vault::load(const Note& note, const std::function<bool(const Wikilink&)>& resolveWikilink) const {
    std::string content = files::readTextFile(note.url);
    RenderedNote rendered = MarkdownRenderer::render(content, resolveWikilink);
    return {note, std::move(content), std::move(rendered)};
}

}  // namespace welmora
