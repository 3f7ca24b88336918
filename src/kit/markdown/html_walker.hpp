#pragma once
// The walk that renders a parsed note as HTML, shared by the renderer's files: the walk itself
// and raw HTML in html_renderer.cpp, and beside it, each in a file of its own, what an extension
// of the syntax writes: tables (html_tables.cpp), callouts (html_callouts.cpp), wikilinks and
// embeds (html_wikilinks.cpp), and text with its tags and highlights (html_linkify.cpp).
#include "kit/markdown/html_renderer.hpp"

#include "kit/markdown/block_stream.hpp"
#include "kit/markdown/callout.hpp"
#include "kit/markdown/code_fence.hpp"
#include "kit/markdown/html_escape.hpp"
#include "kit/markdown/inline_tokens.hpp"
#include "kit/markdown/node_literal.hpp"
#include "kit/markdown/parser.hpp"
#include "kit/markdown/plain_text.hpp"
#include "kit/markdown/sanitizer.hpp"
#include "kit/markdown/smart_typography.hpp"
#include "kit/markdown/spelled_text.hpp"
#include "kit/markdown/slug.hpp"
#include "kit/markdown/table_spans.hpp"
#include "kit/markdown/tag.hpp"
#include "kit/support/character_probe.hpp"
#include "kit/support/text.hpp"
#include "kit/support/url.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace welmora::html_walk {

using MarkdownParser::TableAlignment;
using HTMLRenderer::RenderedHeading;
using HTMLRenderer::RenderOptions;
using HTMLRenderer::RenderResult;

inline bool isASCIISpaceOrTab(char c) { return c == ' ' || c == '\t'; }

// Byte classes that decide which text steps can change anything. One table lookup per byte,
// instead of a search per wanted character.
enum : unsigned char {
    kTypographic = 1,   // '"', '\'', '-', '.': smart typography may change the text
    kTextEscape = 2,    // '&', '<', '>'
    kAttributeOnly = 4, // '"', '\'': escaped in attribute values as well
    kInlineSyntax = 8,  // '=', '#': highlights and tags
};

constexpr std::array<unsigned char, 256> kByteClass = [] {
    std::array<unsigned char, 256> table{};
    table['"'] = kTypographic | kAttributeOnly;
    table['\''] = kTypographic | kAttributeOnly;
    table['-'] = kTypographic;
    table['.'] = kTypographic;
    table['&'] = kTextEscape;
    table['<'] = kTextEscape;
    table['>'] = kTextEscape;
    table['='] = kInlineSyntax;
    table['#'] = kInlineSyntax;
    return table;
}();

// The byte classes `s` holds.
unsigned classesIn(std::string_view s);
// Prose: smart typography (unless the parser's smart punctuation has done it), then escaping.
void appendProse(std::string& out, std::string_view s, unsigned classes, bool typography);
void appendProse(std::string& out, std::string_view s, bool typography);
void appendEscaped(std::string& out, std::string_view s);
// Text escaped for an attribute's value.
void appendAttribute(std::string& out, std::string_view s);
// Writes ` name="value"`, the value escaped for an attribute.
void appendAttribute(std::string& out, std::string_view name, std::string_view value);

inline std::string_view literalOf(cmark_node* node) { return MarkdownNode::literal(node); }

// One rendering: the walk's state, private to the renderer's files. Callers see only options and
// result.
class Walker {
public:
    // What a walk writes: the HTML, or only what decides which chips it writes (the tags, the
    // footnotes referenced), for a caller that wants those alone.
    enum class Output { html, chipsOnly };

    Walker(const RenderOptions& options, cmark_node* node, Output output = Output::html)
        : options_(options), writing_(output == Output::html) {
        html_.reserve(options.expectedSize);
        if (writing_) wikilinks_.reserve(options.expectedWikilinks);
        if (node != nullptr) learnTypography(node);
    }

    // Text the parser's smart punctuation has seen is typographic already, except what must
    // stay as typed (escaped characters, autolinks); the renderer adds typography only to text
    // the parser left plain.
    void learnTypography(cmark_node* node) {
        const MarkdownSource* source = MarkdownParser::sourceOf(node);
        parserTypography_ = source != nullptr && source->smartPunctuation();
    }

    // Renders `node` and everything below it, appending to html_.
    void visit(cmark_node* node);
    // Who is shown every node a visit goes through, while set.
    void observe(HTMLRenderer::ChipWalk::Observer* observer) { observer_ = observer; }
    // A top-level block of a document handed over block by block (BlockVisitor), after
    // openDocument(); a paragraph's pieces are one paragraph.
    void visitBlock(cmark_node* block, BlockPart part);
    void openDocument() { openScope(); }
    void closeDocument() { closeScope(); }
    // In chips-only walks, the HTML written so far is of no use once a top-level block is over.
    void dropWritten() {
        if (!writing_) html_.clear();
    }
    // Closes every tag that raw HTML opened and left open.
    void closeOpenHTML();

    RenderResult finish() && {
        closeOpenHTML();
        return {std::move(html_), std::move(wikilinks_), std::move(referencedFootnotes_), std::move(headings_), std::move(tags_)};
    }

private:
    // One step of the walk: the handler writes what belongs before (entering) or after
    // (leaving) the node's children. Answers false on entering when the handler has written the
    // node whole and its children must not be walked.
    bool step(cmark_node* node, bool entering);

    bool visitParagraph(cmark_node* node, bool entering);
    bool visitHeading(cmark_node* node, bool entering);
    void visitCodeBlock(cmark_node* node);
    bool visitBlockQuote(cmark_node* node, bool entering);
    void visitList(cmark_node* node, bool entering);
    void visitListItem(cmark_node* node, bool entering);
    void visitHTMLBlock(cmark_node* node);
    void visitTable(cmark_node* node, bool entering);
    void visitTableRow(cmark_node* node, bool entering);
    bool visitTableCell(cmark_node* node, bool entering);
    void visitText(cmark_node* node);
    void visitLink(cmark_node* node, bool entering);
    void visitImage(cmark_node* node);
    void visitInlineHTML(cmark_node* node);

    bool mayMatterToChips(std::string_view text) const {
        if (text.find('#') != std::string_view::npos || text.find('=') != std::string_view::npos) return true;
        const bool footnotes = options_.footnoteNumbers != nullptr && !options_.footnoteNumbers->empty();
        return (footnotes && text.find("[^") != std::string_view::npos) || text.find("![[") != std::string_view::npos;
    }
    bool renderCalloutIfPresent(cmark_node* blockQuote);
    void renderWikilink(const Wikilink& link, std::string_view display, bool asTyped);
    // Whether prose written now gets smart typography.
    bool typography() const { return !parserTypography_ && autolinks_ == 0; }
    // The current text run's characters as typed, worked out on first need; null when unknown.
    const SpelledText* spelled();
    // Where `piece` (a view into the current text run's literal) begins in it.
    std::size_t offsetInRun(std::string_view piece) const;

    // Where a piece of a text run stands: whether it ends the run (only there may a highlight
    // open whose closing marks lie in a later text of the same line), and whether it starts
    // right after highlight marks (then a "#" at its start follows no space and opens no tag).
    struct Piece {
        bool endsRun = false;
        bool afterMarks = false;
    };
    void renderTextRun(std::string_view text, Piece piece);
    void renderTextWithFootnotes(std::string_view text, Piece piece);
    void escapeLinkifyingTags(std::string_view text, Piece piece);
    struct OpenHighlight;
    std::optional<OpenHighlight> highlightAcross() const;
    void closeHighlight();
    void writeImage(cmark_node* image);

    // Raw HTML balancing: every tag that sanitized raw HTML opens is remembered until it is
    // closed; closing tags that close nothing opened by raw HTML in the same scope are dropped,
    // and what is left open is closed when its scope (a container block for HTML blocks, the
    // enclosing paragraph, heading or cell for inline HTML) ends.
    void writeBalancedHTML(std::string_view sanitized);
    void openScope();
    void closeScope();
    void closeInnermostTag();

    const RenderOptions& options_;
    // Whether the HTML is wanted. A chips-only walk takes every step that decides which chips
    // are written (raw HTML's open tags, anchors, highlights, footnote references, callouts,
    // table spans, embeds closing their paragraph) and skips what only writes: code blocks,
    // images, headings' ids, text that holds nothing that could start a chip or a highlight.
    bool writing_ = true;
    HTMLRenderer::ChipWalk::Observer* observer_ = nullptr;
    std::string html_;  // the HTML written so far
    std::vector<Wikilink> wikilinks_;
    std::vector<std::string> tags_;  // the tags of the chips written
    std::set<std::string> referencedFootnotes_;
    std::vector<RenderedHeading> headings_;
    bool recordingHeading_ = false;  // the heading being written is listed in headings_
    std::size_t headingInnerBegin_ = 0;
    HeadingSlugs usedHeadingSlugs_;
    std::unordered_map<std::string, int> footnoteReferenceCounts_;  // references written so far, per footnote id

    struct OpenCallout {
        cmark_node* node;
        bool foldable;
    };
    std::vector<OpenCallout> openCallouts_;
    cmark_node* skipNode_ = nullptr;  // a callout's first paragraph, already written with its head

    // The table being rendered.
    bool inTableHead_ = false;
    std::optional<std::vector<TableAlignment>> tableColumnAlignments_;
    std::size_t currentTableColumn_ = 0;
    TableSpans tableSpans_;
    std::size_t tableRow_ = 0;
    bool cellOpen_ = false;

    std::vector<std::string> openTags_;
    // For each tag name, where it stands in openTags_ (ascending), so that a closing tag finds
    // its match without searching the stack.
    std::unordered_map<std::string, std::vector<std::size_t>> openTagPositions_;
    std::vector<std::size_t> scopes_;

    // A highlight that spans inline nodes ("==text with *em*=="): opened in one text run, closed
    // at `closesAt` of the later text run `closer` of the same parent. While it is open, text is
    // not searched for tags or further highlights.
    struct OpenHighlight {
        cmark_node* parent = nullptr;
        cmark_node* closer = nullptr;
        std::size_t closesAt = 0;
    };
    std::optional<OpenHighlight> highlight_;
    cmark_node* currentText_ = nullptr;  // the text run being written
    std::string_view currentLiteral_;    // its literal
    std::optional<std::optional<SpelledText>> currentSpelled_;  // its characters as typed, once asked for

    bool parserTypography_ = false;  // the parser made the text typographic
    int autolinks_ = 0;              // autolinks being written (their text is an address)

    // Links: for each Markdown link being written, whether it wrote an anchor. A link inside an
    // anchor (a Markdown link's or raw HTML's) writes none, and wikilinks, tags and footnote
    // references there are written without one: anchors never nest.
    std::vector<bool> links_;
    int openAnchors_ = 0;  // anchors written for the Markdown links being written
    bool insideAnchor() const;

    // The paragraph whose "<p>" is open, for an embed that has to stand between paragraphs, and
    // where its content began (after "<p>").
    cmark_node* paragraph_ = nullptr;
    std::size_t paragraphStart_ = 0;
    void openParagraph(cmark_node* paragraph);
    // Closes it; with `dropIfEmpty`, a paragraph that holds nothing but white space is dropped.
    void closeParagraph(bool dropIfEmpty = false);
    bool paragraphSplit_ = false;  // an embed has closed the paragraph and opened the rest anew
    void writeEmbedPlaceholder(const Wikilink& link, std::string_view display);
};

}  // namespace welmora::html_walk
