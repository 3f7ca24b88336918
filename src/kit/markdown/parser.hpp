#pragma once
// The one way Welmora parses Markdown: cmark-gfm with source positions and smart punctuation,
// the table, strikethrough and tasklist extensions, math kept as written, and nothing else.
// Every reader of notes (rendering, footnotes, links, outline, sections, site) parses through
// here so that heading ids, wikilink targets and text agree everywhere.
#include "kit/markdown/parse_arena.hpp"

#include <cmark-gfm.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace welmora {

// The text a document was parsed from, for readers of the tree that need a node's characters as
// they were typed. Reachable from every node of the tree (MarkdownParser::sourceOf).
class MarkdownSource {
public:
    // Keeps a copy of `text`.
    MarkdownSource(std::string_view text, bool smartPunctuation);
    // Refers to `text`, which the caller keeps for as long as the tree: a part of a larger text
    // parsed on its own is not copied.
    static std::unique_ptr<const MarkdownSource> viewing(std::string_view text, bool smartPunctuation);

    // Whether the parser's smart punctuation made the quotes, dashes and ellipses of the tree's
    // text nodes typographic (it leaves escaped characters, autolinks and code as they are).
    bool smartPunctuation() const { return smartPunctuation_; }
    // The text the tree was parsed from.
    std::string_view text() const { return text_; }
    // Line `number` (1-based, as the parser counts lines: a line feed, a carriage return and the
    // two together each end one) without its line ending; empty past the last line.
    std::string_view line(int number) const;

private:
    MarkdownSource(bool smartPunctuation) : smartPunctuation_(smartPunctuation) {}
    std::string owned_;
    std::string_view text_;
    bool smartPunctuation_;
    mutable std::once_flag linesFound_;
    mutable std::vector<std::size_t> lineStarts_;
};

// Owns one parsed document tree, and the arena its parse allocated it in, and frees both when it
// goes away. Movable, not copyable.
class MarkdownDocument {
public:
    MarkdownDocument() = default;
    explicit MarkdownDocument(cmark_node* root) : root_(root) {}
    MarkdownDocument(cmark_node* root, std::unique_ptr<const MarkdownSource> source, std::unique_ptr<ParseArena> arena = nullptr);

    cmark_node* root() const { return root_.get(); }
    explicit operator bool() const { return root_ != nullptr; }

private:
    struct Free {
        void operator()(cmark_node* node) const noexcept { cmark_node_free(node); }
    };
    // Declared before the tree so that they go after it: the tree refers to its source and lives
    // in its arena.
    std::unique_ptr<const MarkdownSource> source_;
    std::unique_ptr<ParseArena> arena_;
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

// How many texts (parts of texts included) the parser has parsed in this process so far: what a
// test counts to see that a note is parsed once for all that is read from it.
std::uint64_t textsParsed();

// The parser options parse() gives `text`: options() without smart punctuation where its
// quotation marks would make that take quadratic time.
int optionsFor(std::string_view text);

// `text`, a part of a larger text, parsed as parse() parses that text (`parserOptions` as
// optionsFor gave them for it), with `extra`, an inline extension of the caller's, attached when
// given. The tree's source refers to `text`, which must outlive it.
MarkdownDocument parsePart(std::string_view text, int parserOptions, cmark_syntax_extension* extra = nullptr);

// The source of the tree `node` belongs to, when the tree came from parse(); else nothing.
const MarkdownSource* sourceOf(cmark_node* node);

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
