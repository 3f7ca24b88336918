#include "kit/markdown/parser.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>

#include <cstring>
#include <mutex>

// The extension node kinds are exported by libcmark-gfm-extensions but not declared in its
// public headers; their values are assigned when the extensions register.
extern "C" {
extern cmark_node_type CMARK_NODE_TABLE;
extern cmark_node_type CMARK_NODE_TABLE_ROW;
extern cmark_node_type CMARK_NODE_TABLE_CELL;
extern cmark_node_type CMARK_NODE_STRIKETHROUGH;
}

namespace welmora::MarkdownParser {
namespace {

struct Extensions {
    cmark_syntax_extension* table = nullptr;
    cmark_syntax_extension* strikethrough = nullptr;
    cmark_syntax_extension* tasklist = nullptr;
    // cmark-gfm marks an inline extension's trigger characters ("~" for strikethrough) in one
    // process-wide table for the length of each inline pass and unmarks them afterwards, so two
    // parses with strikethrough attached must not run their inline passes at the same time.
    // Texts without "~" cannot hold strikethrough, parse without the extension and never touch
    // that table, so they run fully in parallel.
    std::mutex* strikethroughPass = nullptr;
};

// Registration in cmark-gfm is not thread-safe; a function-local static runs it exactly once,
// after which the extension list is only read.
const Extensions& extensions() {
    static const Extensions found = [] {
        cmark_gfm_core_extensions_ensure_registered();
        static std::mutex strikethroughPass;
        Extensions e;
        e.strikethroughPass = &strikethroughPass;
        e.table = cmark_find_syntax_extension("table");
        e.strikethrough = cmark_find_syntax_extension("strikethrough");
        e.tasklist = cmark_find_syntax_extension("tasklist");
        return e;
    }();
    return found;
}

struct ParserFree {
    void operator()(cmark_parser* parser) const noexcept { cmark_parser_free(parser); }
};

}  // namespace

int options() { return CMARK_OPT_SOURCEPOS | CMARK_OPT_SMART; }

namespace {

// cmark-gfm 0.29 leaves a matched quotation mark on its delimiter stack, so every later quotation
// mark of a paragraph searches back over all the marks before it: a paragraph of n quotation
// marks costs n squared steps (80 KB of apostrophes: many seconds). Each search passes over at
// most the paragraph's delimiters ("'", '"', "*", "_", "~"), and a paragraph never spans a blank
// line, so the quotes of a run of non-blank lines times its delimiters bound the work. Past this
// bound the text is parsed without the parser's smart punctuation; the renderer's own typography
// then curls the quotes and makes the dashes and ellipses, as it does for ordinary prose.
constexpr std::uint64_t kSmartQuoteBudget = std::uint64_t{1} << 24;

bool smartQuotesTooCostly(std::string_view text) {
    std::uint64_t cost = 0;
    std::uint64_t quotes = 0;
    std::uint64_t delimiters = 0;
    bool blankSoFar = true;  // the current line holds only spaces and tabs so far
    for (const char c : text) {
        switch (c) {
            case '\'':
            case '"':
                ++quotes;
                ++delimiters;
                blankSoFar = false;
                break;
            case '*':
            case '_':
            case '~':
                ++delimiters;
                blankSoFar = false;
                break;
            case ' ':
            case '\t':
            case '\r': break;
            case '\n':
                if (blankSoFar) {
                    cost += quotes * delimiters;
                    quotes = delimiters = 0;
                }
                blankSoFar = true;
                break;
            default: blankSoFar = false; break;
        }
        if (cost + quotes * delimiters > kSmartQuoteBudget) return true;
    }
    return cost + quotes * delimiters > kSmartQuoteBudget;
}

}  // namespace

MarkdownDocument parse(std::string_view text) {
    const Extensions& ext = extensions();
    const bool mayStrike = ext.strikethrough != nullptr && !text.empty() && std::memchr(text.data(), '~', text.size()) != nullptr;
    int parserOptions = options();
    if (smartQuotesTooCostly(text)) parserOptions &= ~CMARK_OPT_SMART;
    std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(parserOptions));
    for (cmark_syntax_extension* e : {ext.table, ext.tasklist}) {
        if (e != nullptr) cmark_parser_attach_syntax_extension(parser.get(), e);
    }
    if (mayStrike) cmark_parser_attach_syntax_extension(parser.get(), ext.strikethrough);
    cmark_parser_feed(parser.get(), text.data(), text.size());
    MarkdownDocument document;
    if (mayStrike) {
        std::lock_guard lock(*ext.strikethroughPass);
        document = MarkdownDocument(cmark_parser_finish(parser.get()));
    } else {
        document = MarkdownDocument(cmark_parser_finish(parser.get()));
    }
    if (document) cmark_consolidate_text_nodes(document.root());
    return document;
}

bool isTable(cmark_node* node) { return cmark_node_get_type(node) == CMARK_NODE_TABLE; }
bool isTableRow(cmark_node* node) { return cmark_node_get_type(node) == CMARK_NODE_TABLE_ROW; }
bool isTableCell(cmark_node* node) { return cmark_node_get_type(node) == CMARK_NODE_TABLE_CELL; }
bool isStrikethrough(cmark_node* node) { return cmark_node_get_type(node) == CMARK_NODE_STRIKETHROUGH; }

bool isTableHeaderRow(cmark_node* row) {
    return isTableRow(row) && cmark_gfm_extensions_get_table_row_is_header(row) != 0;
}

std::vector<TableAlignment> tableAlignments(cmark_node* table) {
    std::vector<TableAlignment> out;
    if (!isTable(table)) return out;
    const std::uint16_t columns = cmark_gfm_extensions_get_table_columns(table);
    const std::uint8_t* raw = cmark_gfm_extensions_get_table_alignments(table);
    out.reserve(columns);
    for (std::uint16_t i = 0; i < columns; ++i) {
        switch (raw != nullptr ? raw[i] : 0) {
            case 'l': out.push_back(TableAlignment::left); break;
            case 'c': out.push_back(TableAlignment::center); break;
            case 'r': out.push_back(TableAlignment::right); break;
            default: out.push_back(TableAlignment::none); break;
        }
    }
    return out;
}

TaskState taskState(cmark_node* item) {
    cmark_syntax_extension* tasklist = extensions().tasklist;
    if (tasklist == nullptr || cmark_node_get_type(item) != CMARK_NODE_ITEM) return TaskState::none;
    if (cmark_node_get_syntax_extension(item) != tasklist) return TaskState::none;
    return cmark_gfm_extensions_get_tasklist_item_checked(item) ? TaskState::checked : TaskState::unchecked;
}

}  // namespace welmora::MarkdownParser
