#pragma once
// The one way Welmora parses Markdown: cmark-gfm with source positions and smart punctuation,
// the table, strikethrough and tasklist extensions, math kept as written, and nothing else.
// Every reader of notes (rendering, footnotes, links, outline, sections, site) parses through
// here so that heading ids, wikilink targets and text agree everywhere.
#include <cmark-gfm.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace welmora {

// Owns one parsed document tree and frees it when it goes away. Movable, not copyable.
class MarkdownDocument {
public:
    MarkdownDocument() = default;
    explicit MarkdownDocument(cmark_node* root) : root_(root) {}

    cmark_node* root() const { return root_.get(); }
    explicit operator bool() const { return root_ != nullptr; }

private:
    struct Free {
        void operator()(cmark_node* node) const noexcept { cmark_node_free(node); }
    };
    std::unique_ptr<cmark_node, Free> root_;
};

namespace MarkdownParser {

// CMARK_OPT_SOURCEPOS | CMARK_OPT_SMART: no hard breaks, no parser footnotes, no UTF-8 pass,
// no unsafe switch (raw HTML arrives as nodes and is sanitized by the renderer).
int options();

// Parses the whole text in one piece. Each call builds its own parser: safe on any thread.
// Never fails; adjacent text runs of the result are merged. A text whose quotation marks would
// make the parser's smart punctuation take quadratic time is parsed without it (its text runs
// keep straight quotes, hyphens and dots; the renderer's typography still applies).
MarkdownDocument parse(std::string_view text);

// Node kinds contributed by the extensions.
bool isTable(cmark_node* node);
bool isTableRow(cmark_node* node);
bool isTableCell(cmark_node* node);
bool isStrikethrough(cmark_node* node);
// A text node holding math ("$...$" or "$$...$$") exactly as written, delimiters included. It
// is never merged with the text around it and carries no Markdown, wikilinks or tags.
bool isMath(cmark_node* node);
bool isTableHeaderRow(cmark_node* row);

enum class TableAlignment : std::uint8_t { none, left, center, right };
// One entry per column of a table node.
std::vector<TableAlignment> tableAlignments(cmark_node* table);

enum class TaskState : std::uint8_t { none, unchecked, checked };
// The checkbox of a list item.
TaskState taskState(cmark_node* item);

}  // namespace MarkdownParser
}  // namespace welmora
