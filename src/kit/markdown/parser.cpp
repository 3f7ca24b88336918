#include "kit/markdown/parser.hpp"

#include "kit/markdown/node_literal.hpp"
#include "kit/markdown/spelled_text.hpp"
#include "kit/markdown/wikilink.hpp"
#include "kit/support/character_probe.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

// The extension node kinds are exported by libcmark-gfm-extensions but not declared in its
// public headers; their values are assigned when the extensions register.
extern "C" {
extern cmark_node_type CMARK_NODE_TABLE;
extern cmark_node_type CMARK_NODE_TABLE_ROW;
extern cmark_node_type CMARK_NODE_TABLE_CELL;
extern cmark_node_type CMARK_NODE_STRIKETHROUGH;
}

namespace welmora {

MarkdownSource::MarkdownSource(std::string_view text, bool smartPunctuation)
    : owned_(text), text_(owned_), smartPunctuation_(smartPunctuation) {}

std::unique_ptr<const MarkdownSource> MarkdownSource::viewing(std::string_view text, bool smartPunctuation) {
    std::unique_ptr<MarkdownSource> source(new MarkdownSource(smartPunctuation));
    source->text_ = text;
    return source;
}

std::string_view MarkdownSource::line(int number) const {
    std::call_once(linesFound_, [this] {
        lineStarts_.push_back(0);
        for (std::size_t i = 0; i < text_.size(); ++i) {
            if (text_[i] == '\r' && i + 1 < text_.size() && text_[i + 1] == '\n') ++i;
            if (text_[i] == '\n' || text_[i] == '\r') lineStarts_.push_back(i + 1);
        }
    });
    if (number < 1 || static_cast<std::size_t>(number) > lineStarts_.size()) return {};
    const std::size_t index = static_cast<std::size_t>(number) - 1;
    const std::size_t begin = lineStarts_[index];
    const std::size_t end = index + 1 < lineStarts_.size() ? lineStarts_[index + 1] : text_.size();
    std::string_view found(text_.data() + begin, end - begin);
    while (!found.empty() && (found.back() == '\n' || found.back() == '\r')) found.remove_suffix(1);
    return found;
}

MarkdownDocument::MarkdownDocument(cmark_node* root, std::unique_ptr<const MarkdownSource> source, std::unique_ptr<ParseArena> arena)
    : source_(std::move(source)), arena_(std::move(arena)), root_(root) {
    if (root != nullptr) cmark_node_set_user_data(root, const_cast<MarkdownSource*>(source_.get()));
}

}  // namespace welmora

namespace welmora::MarkdownParser {
namespace {

// ---- Math ----
//
// Text between "$" or "$$" delimiters is TeX for the page's math script and must reach it as
// written: no emphasis, no backslash escapes, no smart punctuation. An inline extension takes
// such a span out of the inline pass whole, as the parser does for a code span, and leaves it as
// a text node marked as math. Display math runs from "$$" to the next "$$". Inline math opens at
// a "$" followed by neither a space nor another "$", and closes at the next "$" that follows no
// space and is followed by no digit, so prices ("$5 and $10", "$5-$10") stay prose. Inside math
// a backslash escapes the next character, as the math script reads it.

// What the scans of the paragraph (or heading, or cell) being parsed have learnt: its length,
// and from where on no closing delimiter exists. Openers come in text order, so once a scan from
// some position finds no closer, no later opener will either: the scans stay linear in the text.
struct MathScanState {
    cmark_node* block = nullptr;
    int length = 0;
    int noInlineCloserFrom = std::numeric_limits<int>::max();
    int noDisplayCloserFrom = std::numeric_limits<int>::max();
};

thread_local MathScanState mathScan;

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The length of the text the inline parser works on, found through its end-of-text test.
int subjectLength(cmark_inline_parser* inline_parser, int from) {
    const int saved = cmark_inline_parser_get_offset(inline_parser);
    auto endsBefore = [&](int offset) {
        cmark_inline_parser_set_offset(inline_parser, offset);
        return cmark_inline_parser_is_eof(inline_parser) != 0;
    };
    int low = from;  // not at the end
    int high = from + 1;
    while (!endsBefore(high)) {
        low = high;
        high = high > std::numeric_limits<int>::max() / 2 ? std::numeric_limits<int>::max() : high * 2;
    }
    while (high - low > 1) {
        const int middle = low + (high - low) / 2;
        if (endsBefore(middle)) high = middle;
        else low = middle;
    }
    cmark_inline_parser_set_offset(inline_parser, saved);
    return high;
}

cmark_node* matchMath(cmark_syntax_extension* self, cmark_parser* /*parser*/, cmark_node* block,
                      unsigned char character, cmark_inline_parser* inline_parser) {
    if (character != '$') return nullptr;
    const int start = cmark_inline_parser_get_offset(inline_parser);
    if (mathScan.block != block) {
        mathScan = MathScanState{};
        mathScan.block = block;
        mathScan.length = subjectLength(inline_parser, start);
    }
    const int n = mathScan.length;
    auto at = [&](int i) { return cmark_inline_parser_peek_at(inline_parser, i); };
    auto isDigit = [&](int i) { return i < n && at(i) >= '0' && at(i) <= '9'; };

    int end = -1;  // just after the closing delimiter
    if (start + 1 < n && at(start + 1) == '$') {
        const int from = start + 2;
        if (from >= mathScan.noDisplayCloserFrom) return nullptr;
        for (int j = from; j + 1 < n; ++j) {
            if (at(j) == '\\') {
                ++j;
            } else if (at(j) == '$' && at(j + 1) == '$') {
                end = j + 2;
                break;
            }
        }
        if (end < 0) mathScan.noDisplayCloserFrom = from;
        if (end == from + 2) return nullptr;  // "$$$$" holds nothing
    } else {
        const int from = start + 1;
        if (from >= n || isSpace(at(from)) || from >= mathScan.noInlineCloserFrom) return nullptr;
        for (int j = from; j < n; ++j) {
            if (at(j) == '\\') {
                ++j;
            } else if (at(j) == '$' && j > from && !isSpace(at(j - 1)) && !isDigit(j + 1)) {
                end = j + 1;
                break;
            }
        }
        if (end < 0) mathScan.noInlineCloserFrom = from;
    }
    if (end < 0) return nullptr;

    std::string literal;
    literal.reserve(static_cast<std::size_t>(end - start));
    for (int i = start; i < end; ++i) {
        const unsigned char c = at(i);
        if (c == '\r' && i + 1 < end && at(i + 1) == '\n') continue;  // line ends as the renderer writes them
        literal.push_back(static_cast<char>(c));
    }
    // A code node for now: the parser merges adjacent text nodes when it finishes, and a code
    // node may stand wherever text may (table cells included). It becomes text afterwards.
    cmark_node* node = cmark_node_new_with_mem(CMARK_NODE_CODE, ParseArena::allocator());
    cmark_node_set_literal(node, literal.c_str());
    cmark_node_set_syntax_extension(node, self);
    cmark_inline_parser_set_offset(inline_parser, end);
    return node;
}

// After the parse: each math node becomes the text node marked as math that readers of the tree
// see, so that code that knows nothing of math reads it as text.
cmark_node* mathAsText(cmark_syntax_extension* self, cmark_parser* /*parser*/, cmark_node* root) {
    std::vector<cmark_node*> found;
    cmark_iter* iter = cmark_iter_new(root);
    for (cmark_event_type ev; (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
        cmark_node* node = cmark_iter_get_node(iter);
        if (ev == CMARK_EVENT_ENTER && cmark_node_get_type(node) == CMARK_NODE_CODE &&
            cmark_node_get_syntax_extension(node) == self) {
            found.push_back(node);
        }
    }
    cmark_iter_free(iter);
    for (cmark_node* code : found) {
        cmark_node* text = cmark_node_new_with_mem(CMARK_NODE_TEXT, ParseArena::allocator());
        cmark_node_set_literal(text, cmark_node_get_literal(code));
        cmark_node_set_syntax_extension(text, self);
        cmark_node_insert_before(code, text);
        cmark_node_free(code);
    }
    return nullptr;  // the root stays
}

cmark_syntax_extension* makeMathExtension() {
    cmark_syntax_extension* math = cmark_syntax_extension_new("welmora-math");
    cmark_syntax_extension_set_match_inline_func(math, matchMath);
    cmark_syntax_extension_set_postprocess_func(math, mathAsText);
    void* dollar = reinterpret_cast<void*>(static_cast<std::uintptr_t>('$'));
    cmark_llist* special = cmark_llist_append(cmark_get_default_mem_allocator(), nullptr, dollar);
    cmark_syntax_extension_set_special_inline_chars(math, special);
    return math;
}

struct Extensions {
    cmark_syntax_extension* table = nullptr;
    cmark_syntax_extension* strikethrough = nullptr;
    cmark_syntax_extension* tasklist = nullptr;
    cmark_syntax_extension* math = nullptr;
    // cmark-gfm marks an inline extension's trigger characters ("~" for strikethrough, "$" for
    // math) in one process-wide table for the length of each inline pass and unmarks them
    // afterwards, so two parses with such an extension attached must not run their inline passes
    // at the same time. Texts without the character cannot use the extension, parse without it
    // and never touch that table, so they run fully in parallel.
    std::mutex* inlineExtensionPass = nullptr;
};

// Registration in cmark-gfm is not thread-safe; a function-local static runs it exactly once,
// after which the extension list is only read.
const Extensions& extensions() {
    static const Extensions found = [] {
        cmark_gfm_core_extensions_ensure_registered();
        static std::mutex inlineExtensionPass;
        Extensions e;
        e.inlineExtensionPass = &inlineExtensionPass;
        e.table = cmark_find_syntax_extension("table");
        e.strikethrough = cmark_find_syntax_extension("strikethrough");
        e.tasklist = cmark_find_syntax_extension("tasklist");
        e.math = makeMathExtension();
        return e;
    }();
    return found;
}

struct ParserFree {
    void operator()(cmark_parser* parser) const noexcept { cmark_parser_free(parser); }
};

}  // namespace

int options() { return CMARK_OPT_SOURCEPOS | CMARK_OPT_SMART; }

const MarkdownSource* sourceOf(cmark_node* node) {
    if (node == nullptr) return nullptr;
    while (cmark_node* parent = cmark_node_parent(node)) node = parent;
    if (cmark_node_get_type(node) != CMARK_NODE_DOCUMENT) return nullptr;
    return static_cast<const MarkdownSource*>(cmark_node_get_user_data(node));
}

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
    // The whole text's quotes times its delimiters bounds the sum over its runs, so most texts
    // are cleared by counting alone; one of at most 4096 bytes cannot even reach the bound.
    if (text.size() <= 4096) return false;
    auto count = [&](char c) { return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), c)); };
    const std::uint64_t allQuotes = count('\'') + count('"');
    if (allQuotes * (allQuotes + count('*') + count('_') + count('~')) <= kSmartQuoteBudget) return false;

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

// ---- Wikilinks as typed ----
//
// A wikilink names a note by its file name, which may hold what Markdown reads as syntax: "<gt>"
// in "[[lt<gt>]]" is raw HTML to the parser, which cuts the link's text in three, and "&amp;" in
// "[[amp&amp;x]]" is a character reference, which the parser reads as "&". Both name no note then,
// though a Markdown link to the same file does. After parsing, a wikilink whose text the parser
// split at raw HTML is joined again into one text run, and one whose text held a character
// reference gets the reference back as typed. The renderer and the link extraction read the same
// tree, so they agree. Only such links change: every other text stays as the parser left it.

bool isPlainText(cmark_node* node) {
    return node != nullptr && cmark_node_get_type(node) == CMARK_NODE_TEXT && !isMath(node);
}

// Where the wikilink of `joined` that begins before `from` and ends after it ends; nothing when
// none does.
std::optional<std::size_t> wikilinkEndAcross(std::string_view joined, std::size_t from) {
    const text::CharacterProbe probe(joined);
    std::size_t at = 0;
    while (std::optional<WikilinkScanner::Match> found = WikilinkScanner::next(probe, at)) {
        if (found->begin >= from) return std::nullopt;
        if (found->end > from) return found->end;
        at = found->end;
    }
    return std::nullopt;
}

// Joins into `text` the raw HTML and text after it that a wikilink begun in `text` runs over;
// the nodes joined in are freed and added to `gone`.
void joinAcrossRawHTML(cmark_node* text, std::unordered_set<cmark_node*>& gone) {
    constexpr std::size_t kMostNodes = 64;  // a wikilink is a name, not a paragraph of markup
    while (true) {
        const std::string_view head = MarkdownNode::literal(text);
        if (head.find("[[") == std::string_view::npos) return;
        // The nodes after it, up to the text that holds the next "]]".
        std::string joined(head);
        std::vector<cmark_node*> run;
        std::vector<std::size_t> ends;  // where each node of the run ends in `joined`
        for (cmark_node* next = cmark_node_next(text); next != nullptr && run.size() < kMostNodes; next = cmark_node_next(next)) {
            if (cmark_node_get_type(next) != CMARK_NODE_HTML_INLINE && !isPlainText(next)) break;
            const std::string_view literal = MarkdownNode::literal(next);
            joined += literal;
            run.push_back(next);
            ends.push_back(joined.size());
            if (isPlainText(next) && literal.find("]]") != std::string_view::npos) break;
        }
        const std::optional<std::size_t> end = wikilinkEndAcross(joined, head.size());
        if (!end) return;
        std::size_t last = 0;
        while (last < run.size() && ends[last] < *end) ++last;
        if (last == run.size()) return;
        const bool throughHTML = std::any_of(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(last) + 1,
                                             [](cmark_node* node) { return cmark_node_get_type(node) == CMARK_NODE_HTML_INLINE; });
        if (!throughHTML) return;
        joined.resize(ends[last]);
        cmark_node_set_literal(text, joined.c_str());
        for (std::size_t i = 0; i <= last; ++i) {
            gone.insert(run[i]);
            cmark_node_free(run[i]);
        }
    }
}

// Puts back, inside the wikilinks of `text`, the character references the parser read.
void keepReferencesInWikilinks(cmark_node* text) {
    const std::optional<SpelledText> kept = spelledText(text, References::kept);
    if (!kept || kept->text.find('&') == std::string::npos) return;
    const std::optional<SpelledText> undone = spelledText(text);
    if (!undone) return;
    const std::string literal(MarkdownNode::literal(text));
    std::string out;
    std::size_t copied = 0;  // in the literal
    const text::CharacterProbe probe(kept->text);
    std::size_t at = 0;
    while (std::optional<WikilinkScanner::Match> found = WikilinkScanner::next(probe, at)) {
        at = found->end;
        const std::size_t begin = kept->literalOffset(found->begin);
        const std::size_t end = kept->literalOffset(found->end);
        if (begin == SpelledText::npos || end == SpelledText::npos || begin < copied) continue;
        const std::string_view asTyped = std::string_view(kept->text).substr(found->begin, found->end - found->begin);
        const std::size_t undoneBegin = undone->offsets[begin];
        const std::size_t undoneEnd = undone->offsets[end];
        if (undoneBegin == SpelledText::npos || undoneEnd == SpelledText::npos ||
            std::string_view(undone->text).substr(undoneBegin, undoneEnd - undoneBegin) == asTyped) {
            continue;  // no reference in this link
        }
        out.append(literal, copied, begin - copied);
        out += asTyped;
        copied = end;
    }
    if (copied == 0) return;
    out.append(literal, copied);
    cmark_node_set_literal(text, out.c_str());
}

void keepWikilinksAsTyped(cmark_node* root) {
    std::vector<cmark_node*> texts;
    cmark_iter* iter = cmark_iter_new(root);
    for (cmark_event_type event; (event = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
        cmark_node* node = cmark_iter_get_node(iter);
        if (event == CMARK_EVENT_ENTER && isPlainText(node) && MarkdownNode::literal(node).find("[[") != std::string_view::npos) {
            texts.push_back(node);
        }
    }
    cmark_iter_free(iter);
    // In document order: a text joined into an earlier one is gone from the tree by its turn, and
    // a text is never joined into a later one.
    std::unordered_set<cmark_node*> gone;
    for (cmark_node* text : texts) {
        if (gone.contains(text)) continue;
        joinAcrossRawHTML(text, gone);
        keepReferencesInWikilinks(text);
    }
}

}  // namespace

namespace {

std::atomic<std::uint64_t> parsedTexts{0};

MarkdownDocument parseWith(std::string_view text, int parserOptions, std::unique_ptr<const MarkdownSource> source,
                           cmark_syntax_extension* extra = nullptr) {
    parsedTexts.fetch_add(1, std::memory_order_relaxed);
    const Extensions& ext = extensions();
    auto holds = [&](char c) { return !text.empty() && std::memchr(text.data(), c, text.size()) != nullptr; };
    const bool mayStrike = ext.strikethrough != nullptr && holds('~');
    const bool mayHoldMath = holds('$');
    // Each block's text nodes are merged as soon as its inlines are parsed, so that the nodes
    // merged away are handed out again for the next block rather than all standing until the
    // end. An extension of the caller's may read an earlier block's text nodes as its inline
    // parse left them (the block stream's probe does): with one attached they are merged at the
    // end, as the parser does by default.
    if (extra == nullptr) parserOptions |= CMARK_OPT_CONSOLIDATE_EACH_BLOCK;
    // The parser, its tree and what the steps below change in it live in the tree's own arena,
    // which goes with the document; the parser goes before it.
    auto arena = std::make_unique<ParseArena>();
    const ParseArena::Scope scope(*arena);
    std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new_with_mem(parserOptions, ParseArena::allocator()));
    for (cmark_syntax_extension* e : {ext.table, ext.tasklist}) {
        if (e != nullptr) cmark_parser_attach_syntax_extension(parser.get(), e);
    }
    if (mayStrike) cmark_parser_attach_syntax_extension(parser.get(), ext.strikethrough);
    if (mayHoldMath) cmark_parser_attach_syntax_extension(parser.get(), ext.math);
    if (extra != nullptr) cmark_parser_attach_syntax_extension(parser.get(), extra);
    cmark_parser_feed(parser.get(), text.data(), text.size());
    cmark_node* root = nullptr;
    if (mayStrike || mayHoldMath || extra != nullptr) {
        std::lock_guard lock(*ext.inlineExtensionPass);
        mathScan = MathScanState{};
        root = cmark_parser_finish(parser.get());
        mathScan = MathScanState{};
    } else {
        root = cmark_parser_finish(parser.get());
    }
    parser.reset();
    // finishing has merged adjacent text runs
    MarkdownDocument document(root, std::move(source), std::move(arena));
    // Only a text holding "[[" and a "<" or "&" can hold a wikilink the parser changed.
    const std::string_view::size_type opener = text.find("[[");
    if (root != nullptr && opener != std::string_view::npos &&
        (text.find('<', opener) != std::string_view::npos || text.find('&', opener) != std::string_view::npos)) {
        keepWikilinksAsTyped(root);
    }
    return document;
}

}  // namespace

std::uint64_t textsParsed() { return parsedTexts.load(std::memory_order_relaxed); }

int optionsFor(std::string_view text) {
    int parserOptions = options();
    if (smartQuotesTooCostly(text)) parserOptions &= ~CMARK_OPT_SMART;
    return parserOptions;
}

MarkdownDocument parse(std::string_view text) {
    const int parserOptions = optionsFor(text);
    return parseWith(text, parserOptions, std::make_unique<MarkdownSource>(text, (parserOptions & CMARK_OPT_SMART) != 0));
}

MarkdownDocument parsePart(std::string_view text, int parserOptions, cmark_syntax_extension* extra) {
    return parseWith(text, parserOptions, MarkdownSource::viewing(text, (parserOptions & CMARK_OPT_SMART) != 0), extra);
}

bool isMath(cmark_node* node) {
    return cmark_node_get_type(node) == CMARK_NODE_TEXT &&
           cmark_node_get_syntax_extension(node) == extensions().math;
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
