#pragma once
// The one Markdown-to-HTML renderer: walks a document parsed by MarkdownParser and writes the
// HTML dialect that the reader, the site, exports and slides share (exact class names, data
// attributes and element shapes are relied on by page scripts and style sheets).
//
// It reads the tree only. The dialect's own syntax is recognised by passes it calls: inline
// tokens (inline_tokens.hpp), callout heads (callout.hpp), code fence info strings
// (code_fence.hpp), table spans (table_spans.hpp), wikilinks (wikilink.hpp) and the raw HTML
// sanitizer (sanitizer.hpp).
#include "kit/markdown/block_stream.hpp"
#include "kit/markdown/wikilink.hpp"

#include <cmark-gfm.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace welmora::HTMLRenderer {

struct RenderOptions {
    // Whether a wikilink's note exists (others are marked unresolved). Absent: every link resolves.
    std::function<bool(const Wikilink&)> resolveWikilink{};
    // The address a wikilink leads to, or none when it leads nowhere. When set it decides alone:
    // links get real addresses instead of data attributes.
    std::function<std::optional<std::string>(const Wikilink&)> wikilinkURL{};
    // Footnote numbers by id: "[^id]" with a numbered id becomes a reference. Null: none does.
    // Must outlive the call.
    const std::unordered_map<std::string, int>* footnoteNumbers = nullptr;
    // Headings directly in the document up to this level are listed in the result (0: none).
    int outlineLevel = 0;
    // Headings directly in the document up to this level start sections: raw HTML left open
    // before one is closed before it, so that it cannot reach into the next section.
    int sectionLevel = 0;
    // Bytes of HTML to make room for before writing (0: none), so that the result does not
    // grow by repeated reallocation.
    std::size_t expectedSize = 0;
    // Wikilinks to make room for in the result before writing (0: none), for the same reason.
    std::size_t expectedWikilinks = 0;
};

// A heading as written, for callers that lay the document out by its headings.
struct RenderedHeading {
    int level = 0;
    std::string id;         // the unique heading id (Slug::make of the text, numbered on repeats)
    std::string text;       // the plain text the id was made from
    std::string innerHTML;  // the HTML between the heading's opening and closing tags
    std::size_t begin = 0;  // where the heading's element starts in RenderResult::html
    std::size_t end = 0;    // where the HTML after it starts
};

struct RenderResult {
    std::string html;
    std::vector<Wikilink> wikilinks;              // every wikilink and embed, in order
    std::set<std::string> referencedFootnotes;    // ids of the footnotes referenced
    std::vector<RenderedHeading> headings;        // up to RenderOptions::outlineLevel, in order
    std::vector<std::string> tags;                // the tag of every tag chip written, in order
};

// Renders `node` and everything below it (the document node: the whole note). Tags that raw HTML
// opened and left open are closed at the end. The walk is iterative: nesting depth cannot
// exhaust the stack. Never fails; callbacks run on the caller's thread.
RenderResult render(cmark_node* node, const RenderOptions& options = {});

// The tags render() writes chips for, and the footnotes it references, for a document handed
// over block by block (MarkdownParser::forEachBlock), without writing its HTML: the same walk,
// with only what decides the chips. What render(document, {.footnoteNumbers = numbers}) gives as
// tags and referencedFootnotes.
class ChipWalk : public BlockVisitor {
public:
    explicit ChipWalk(const std::unordered_map<std::string, int>* footnoteNumbers);
    ~ChipWalk() override;
    ChipWalk(const ChipWalk&) = delete;
    ChipWalk& operator=(const ChipWalk&) = delete;

    // Sees every node of a block the walk goes through, as it is entered, for a caller that
    // reads the same tree otherwise too: the tree is then walked once for both.
    class Observer {
    public:
        virtual ~Observer() = default;
        virtual void entered(cmark_node* node) = 0;
    };

    void block(cmark_node* block, BlockPart part) override;
    // The same, with `observer` shown every node of `block` (`block` itself included).
    void block(cmark_node* block, BlockPart part, Observer& observer);
    // Ends the walk: the tags in order, repeats kept, and the footnotes referenced.
    RenderResult finish();

private:
    struct Walk;
    std::unique_ptr<Walk> walk_;
};

}  // namespace welmora::HTMLRenderer
