#pragma once
// The note pipeline: frontmatter, footnotes, parsing and rendering of one note's text.
#include "kit/markdown/frontmatter.hpp"
#include "kit/markdown/wikilink.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace welmora {

struct EnhancePlan;

struct RenderedNote {
    std::optional<Frontmatter> frontmatter;  // present when the note has a frontmatter block
    std::string bodyHTML;                    // the body, then the footnote section if any
    std::vector<Wikilink> wikilinks;         // every wikilink and embed of the body, in order
    // The tag of every chip written (the body's, then those of the footnotes listed), in order,
    // repeats kept: chipTags of the body. Left empty by renderEnhanced, whose sections can close
    // raw HTML that the reader's page leaves open.
    std::vector<std::string> tags;
};

struct EnhanceOptions {
    EnhanceOptions(int sectionLevel, bool toc, bool openByDefault)
        : sectionLevel(sectionLevel), toc(toc), openByDefault(openByDefault) {}
    int sectionLevel;
    bool toc;            // write a table of contents
    bool openByDefault;  // sections start expanded
};

namespace MarkdownRenderer {

using ResolveWikilink = std::function<bool(const Wikilink&)>;
using WikilinkURL = std::function<std::optional<std::string>(const Wikilink&)>;

// Never fails; safe to call from several threads at once (callbacks run on the caller's thread).
RenderedNote render(std::string_view text, const ResolveWikilink& resolveWikilink = {},
                    const WikilinkURL& wikilinkURL = {});

// The tags of the chips the reader shows for a note body (its frontmatter, if any, cut off
// already): the inline tags of its prose and of the footnotes it lists, normalized, in order,
// repeats kept. Code spans and blocks, link reference definitions, link texts, math, HTML blocks
// and highlighted text give none. The one rule of which "#words" are tags: the tag index (and so
// lint and the API) and the site read it here. What render() gives as `tags`, found by the same
// walk without writing HTML (BodyParsing).
std::vector<std::string> chipTags(std::string_view body);

// The same pipeline with the body rendered as sections (renderStructured).
RenderedNote renderEnhanced(std::string_view text, const EnhanceOptions& options, const EnhancePlan* plan = nullptr,
                            const ResolveWikilink& resolveWikilink = {}, const WikilinkURL& wikilinkURL = {});

}  // namespace MarkdownRenderer
}  // namespace welmora
