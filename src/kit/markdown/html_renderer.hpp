#pragma once
// The one Markdown-to-HTML renderer: walks a document parsed by MarkdownParser and writes the
// HTML dialect that the reader, the site, exports and slides share (exact class names, data
// attributes and element shapes are relied on by page scripts and style sheets).
#include "kit/markdown/parser.hpp"
#include "kit/markdown/slug.hpp"
#include "kit/markdown/wikilink.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace welmora {

struct EnhancePlan;

// A code block's info string: "lang:file.ext {1,3-5} anything else".
struct CodeFence {
    std::string language;                  // may be empty; case kept
    std::optional<std::string> fileName;   // after the first ":" of the first word
    std::optional<std::string> highlight;  // the text between "{" and "}", as written

    static CodeFence parse(std::string_view info);
    friend bool operator==(const CodeFence&, const CodeFence&) = default;
};

// The head line of a callout block quote: "[!type]+ Title".
struct Callout {
    std::string type;                // as written
    std::string title;               // may be empty
    std::optional<bool> collapsed;   // absent: cannot fold; false: starts open; true: starts closed

    static std::optional<Callout> parse(std::string_view line);
    friend bool operator==(const Callout&, const Callout&) = default;
};

class HTMLRenderer {
public:
    using Alignment = MarkdownParser::TableAlignment;

    // State of one rendering. Callers set the three callbacks/tables before walking and read
    // result, wikilinks and referencedFootnotes afterwards.
    std::string result;
    std::vector<Wikilink> wikilinks;
    bool inTableHead = false;
    std::optional<std::vector<Alignment>> tableColumnAlignments;
    std::size_t currentTableColumn = 0;
    HeadingSlugs usedHeadingSlugs;
    std::function<bool(const Wikilink&)> resolveWikilink;
    std::function<std::optional<std::string>(const Wikilink&)> wikilinkURL;
    std::unordered_map<std::string, int> footnoteNumbers;
    std::set<std::string> referencedFootnotes;

    // Renders `node` and everything below it, appending to result. Walking the document node
    // renders the whole note. The walk is iterative: nesting depth cannot exhaust the stack.
    void visit(cmark_node* node);

    // Closes every tag that raw HTML opened and left open (the walk of a whole document does
    // this itself; callers that walk blocks one at a time call it where their output ends).
    void closeOpenHTML();

    // The heading id rule: Slug::make of the plain text, made unique with usedHeadingSlugs.
    std::string uniqueSlug(std::string_view headingText) { return usedHeadingSlugs.uniqueForText(headingText); }

    struct StructuredResult {
        std::string html;
        std::vector<Wikilink> wikilinks;
        std::set<std::string> referencedFootnotes;
    };
    // Renders a document as collapsible sections (one per heading up to sectionLevel), with an
    // optional table of contents and the summaries and key points of an enhance plan.
    static StructuredResult renderStructured(cmark_node* document, int sectionLevel, bool openByDefault,
                                             bool includeTOC, const EnhancePlan* plan,
                                             std::function<bool(const Wikilink&)> resolveWikilink,
                                             std::unordered_map<std::string, int> footnoteNumbers,
                                             std::function<std::optional<std::string>(const Wikilink&)> wikilinkURL);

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

    bool renderCalloutIfPresent(cmark_node* blockQuote);
    void renderWikilink(const Wikilink& link);

    // Where a piece of a text run stands: whether it ends the run (only there may a highlight
    // open whose closing marks lie in a later text of the same line), and whether it starts
    // right after highlight marks (then a "#" at its start follows no space and opens no tag).
    struct Piece {
        bool endsRun = false;
        bool afterMarks = false;
    };
    void renderTextRun(std::string_view text, Piece piece);
    void renderTextWithFootnotes(std::string_view text, Piece piece);
    std::unordered_map<std::string, int> footnoteReferenceCounts_;  // references written so far, per footnote id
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

    struct OpenCallout {
        cmark_node* node;
        bool foldable;
    };
    std::vector<OpenCallout> openCallouts_;
    cmark_node* skipNode_ = nullptr;  // a callout's first paragraph, already written with its head

    // Column and row spans of the table being rendered, one entry per cell in row order.
    struct CellSpan {
        int columns = 1;
        int rows = 1;
    };
    std::vector<std::vector<CellSpan>> tableSpans_;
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
};

}  // namespace welmora
