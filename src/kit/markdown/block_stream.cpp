#include "kit/markdown/block_stream.hpp"

#include "kit/markdown/node_literal.hpp"
#include "kit/markdown/parser.hpp"

#include <cmark-gfm-extension_api.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace welmora::MarkdownParser {
namespace {

// ---- Lines as the parser counts them: a line feed, a carriage return and the two together each
// end one.

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

// Where the line holding `at` ends, its line break included (the text's end for its last line).
std::size_t lineEndFrom(std::string_view text, std::size_t at) {
    while (at < text.size() && !isLineBreak(text[at])) ++at;
    if (at < text.size()) at += text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
    return at;
}

// Where the line holding `at` begins.
std::size_t lineStartOf(std::string_view text, std::size_t at) {
    while (at > 0 && !isLineBreak(text[at - 1])) --at;
    return at;
}

// The offset where each line of `text` starts: line n (1-based, as the parser numbers lines) at
// starts[n - 1].
std::vector<std::size_t> lineStarts(std::string_view text) {
    std::vector<std::size_t> starts{0};
    if (text.find('\r') == std::string_view::npos) {
        for (std::size_t at = text.find('\n'); at != std::string_view::npos && at + 1 < text.size(); at = text.find('\n', at + 1))
            starts.push_back(at + 1);
        return starts;
    }
    for (std::size_t at = lineEndFrom(text, 0); at < text.size(); at = lineEndFrom(text, at)) starts.push_back(at);
    return starts;
}

std::string_view withoutLineBreak(std::string_view line) {
    while (!line.empty() && isLineBreak(line.back())) line.remove_suffix(1);
    return line;
}

bool isBlank(std::string_view line) { return line.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// The parser passes over a byte order mark at the very start of a text only: a part must not
// begin with one that the whole text has elsewhere.
bool startsWithByteOrderMark(std::string_view text, std::size_t at) { return text.substr(at, 3) == "\xEF\xBB\xBF"; }

std::vector<cmark_node*> childrenOf(cmark_node* node) {
    std::vector<cmark_node*> children;
    for (cmark_node* child = node != nullptr ? cmark_node_first_child(node) : nullptr; child != nullptr; child = cmark_node_next(child))
        children.push_back(child);
    return children;
}

bool isParagraph(cmark_node* node) { return node != nullptr && cmark_node_get_type(node) == CMARK_NODE_PARAGRAPH; }
bool isList(cmark_node* node) { return node != nullptr && cmark_node_get_type(node) == CMARK_NODE_LIST; }

// Whether the line at `at` may begin a list item: up to three spaces, then "-", "+" or "*", or a
// number of up to nine digits and "." or ")", followed by a space or a tab. Only a guess at
// what the parser makes of the line, to begin with a small part where a long list may follow.
bool mayBeginListItem(std::string_view text, std::size_t at) {
    std::size_t i = at;
    while (i < text.size() && i - at < 3 && text[i] == ' ') ++i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+' || text[i] == '*')) {
        ++i;
    } else {
        const std::size_t digits = i;
        while (i < text.size() && i - digits < 9 && text[i] >= '0' && text[i] <= '9') ++i;
        if (i == digits || i >= text.size() || (text[i] != '.' && text[i] != ')')) return false;
        ++i;
    }
    return i < text.size() && (text[i] == ' ' || text[i] == '\t');
}

// How many line breaks `text` holds, as the parser counts them.
int lineBreaks(std::string_view text) {
    int breaks = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') ++at;
        if (isLineBreak(text[at])) ++breaks;
    }
    return breaks;
}

// The last line of a block. The parser tells a line too few for an HTML block ended by its end
// condition (none, 0, when that is met on its first line), and for a setext heading the line
// after its underline: those are counted from what they hold instead.
int endLineOf(cmark_node* block) {
    const int start = cmark_node_get_start_line(block);
    const int end = cmark_node_get_end_line(block);
    if (start < 1) return end;
    switch (cmark_node_get_type(block)) {
        case CMARK_NODE_HTML_BLOCK: {
            const std::string_view literal = MarkdownNode::literal(block);
            const int lines = lineBreaks(literal) + (literal.empty() || !isLineBreak(literal.back()) ? 1 : 0);
            return start + lines - 1;
        }
        case CMARK_NODE_HEADING: {
            if (end == start) return end;  // an ATX heading
            int breaks = 0;  // the heading's text lines but its first
            cmark_iter* iter = cmark_iter_new(block);
            for (cmark_event_type event; (event = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
                const cmark_node_type type = cmark_node_get_type(cmark_iter_get_node(iter));
                breaks += event == CMARK_EVENT_ENTER && (type == CMARK_NODE_SOFTBREAK || type == CMARK_NODE_LINEBREAK) ? 1 : 0;
            }
            cmark_iter_free(iter);
            return start + breaks + 1;  // and its underline
        }
        default: return end;
    }
}

// The first character of a line that goes on with an open paragraph may begin a block that
// interrupts it or turns it into something else (a heading's marks, a list's or a quote's
// marker, a fence, raw HTML, a setext underline, a table's delimiter row): any other character
// surely continues it.
bool mayEndParagraph(unsigned char c) {
    return c != 0 && (std::strchr("*-+_=#>`~<|:", c) != nullptr || (c >= '0' && c <= '9'));
}

// A line that begins a part of a paragraph reads, on its own, as the start of a paragraph: it
// begins with a letter, or with a character beyond ASCII (but no byte order mark).
bool beginsPart(std::string_view text, std::size_t at) {
    if (at >= text.size()) return false;
    const auto c = static_cast<unsigned char>(text[at]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return c >= 0xC2 && !startsWithByteOrderMark(text, at);
}

bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Where `block`, of the tree of the part that begins at `base` in the whole text, stands in it;
// `starts` are the part's line starts, `length` its size.
BlockPlace placeOf(cmark_node* block, std::size_t base, const std::vector<std::size_t>& starts, std::size_t length) {
    const int first = cmark_node_get_start_line(block);
    const int last = endLineOf(block);
    if (first < 1 || last < first || static_cast<std::size_t>(first) > starts.size()) return {};
    const std::size_t end = static_cast<std::size_t>(last) < starts.size() ? starts[static_cast<std::size_t>(last)] : length;
    return BlockPlace{base + starts[static_cast<std::size_t>(first) - 1], base + end, true};
}

// ---- What the parser itself reports at the end of a part of a paragraph.
//
// A part A is parsed as "A\n\x1F\n\n\x1E\n": the control character 0x1F on a line of its own
// ends A's paragraph (any line beginning so continues one), and 0x1E begins a paragraph after it.
// An inline extension of ours is called at each: at 0x1F, when the inline parser has read all of
// A, it notes whether a bracket is open and every emphasis or quotation mark still waiting for
// its partner (the delimiters); at 0x1E, once A's paragraph is finished and its marks paired,
// whether any of those that could open a pair is still there unpaired. Then a later line could
// change what A's marks are, and A cannot end a part.

constexpr char kPartEnd = '\x1F';
constexpr char kAfterPart = '\x1E';

struct WaitingMark {
    cmark_node* text;  // the text node holding the mark
    unsigned char character;
    bool canOpen;
    bool canClose;
};

struct PartProbe {
    bool reachedEnd = false;
    bool reachedAfter = false;
    bool bracketOpen = false;
    bool markWaiting = false;
    std::vector<WaitingMark> marks;
};

thread_local PartProbe probeState;

// The text nodes below `root`.
std::unordered_set<cmark_node*> textNodesBelow(cmark_node* root) {
    std::unordered_set<cmark_node*> texts;
    cmark_iter* iter = cmark_iter_new(root);
    for (cmark_event_type event; (event = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
        cmark_node* node = cmark_iter_get_node(iter);
        if (event == CMARK_EVENT_ENTER && cmark_node_get_type(node) == CMARK_NODE_TEXT) texts.insert(node);
    }
    cmark_iter_free(iter);
    return texts;
}

// Whether a mark noted at the part's end could still pair with a later one: an emphasis or
// strikethrough mark that can open and keeps characters, an opening single quotation mark not
// made "‘" by a partner, a double one that could open or close and was made "”". `texts`: the
// text nodes of the part's paragraph now (a mark used up has lost its node).
bool stillWaiting(const std::unordered_set<cmark_node*>& texts, const WaitingMark& mark) {
    if (!mark.canOpen || !texts.contains(mark.text)) return false;
    const std::string_view literal = MarkdownNode::literal(mark.text);
    switch (mark.character) {
        case '\'': return literal == "\u2019";
        case '"': return mark.canClose && literal == "\u201D";
        default: return !literal.empty();
    }
}

cmark_node* probeMark(cmark_syntax_extension* /*self*/, cmark_parser* /*parser*/, cmark_node* block, unsigned char character,
                      cmark_inline_parser* inlineParser) {
    if (character == static_cast<unsigned char>(kPartEnd) && !probeState.reachedEnd) {
        probeState.reachedEnd = true;
        probeState.bracketOpen = cmark_inline_parser_in_bracket(inlineParser, 0) != 0 || cmark_inline_parser_in_bracket(inlineParser, 1) != 0;
        for (delimiter* mark = cmark_inline_parser_get_last_delimiter(inlineParser); mark != nullptr; mark = mark->previous)
            probeState.marks.push_back({mark->inl_text, mark->delim_char, mark->can_open != 0, mark->can_close != 0});
    } else if (character == static_cast<unsigned char>(kAfterPart) && probeState.reachedEnd && !probeState.reachedAfter) {
        probeState.reachedAfter = true;
        cmark_node* part = cmark_node_previous(block);
        if (part == nullptr) {
            probeState.markWaiting = true;
        } else if (!probeState.marks.empty()) {
            const std::unordered_set<cmark_node*> texts = textNodesBelow(part);
            probeState.markWaiting = std::any_of(probeState.marks.begin(), probeState.marks.end(), [&](const WaitingMark& mark) {
                return mark.character != '*' && mark.character != '_' && mark.character != '\'' && mark.character != '"'
                           ? mark.canOpen
                           : stillWaiting(texts, mark);
            });
        }
    }
    return nullptr;  // the character stays text
}

cmark_syntax_extension* partProbe() {
    static cmark_syntax_extension* const extension = [] {
        cmark_syntax_extension* made = cmark_syntax_extension_new("welmora-part-probe");
        cmark_syntax_extension_set_match_inline_func(made, probeMark);
        cmark_llist* special = nullptr;
        for (char c : {kPartEnd, kAfterPart}) {
            void* character = reinterpret_cast<void*>(static_cast<std::uintptr_t>(static_cast<unsigned char>(c)));
            special = cmark_llist_append(cmark_get_default_mem_allocator(), special, character);
        }
        cmark_syntax_extension_set_special_inline_chars(made, special);
        return made;
    }();
    return extension;
}

// Whether the literal text below `paragraph` shows a construct the parser began and could not
// close within the part: a code span's backquotes, raw HTML's or an autolink's "<", math's "$",
// a link destination after "](". A later line could close it.
bool showsOpenConstruct(cmark_node* paragraph) {
    cmark_iter* iter = cmark_iter_new(paragraph);
    bool open = false;
    for (cmark_event_type event; !open && (event = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
        cmark_node* node = cmark_iter_get_node(iter);
        if (event != CMARK_EVENT_ENTER || cmark_node_get_type(node) != CMARK_NODE_TEXT || isMath(node)) continue;
        const std::string_view literal = MarkdownNode::literal(node);
        open = literal.find_first_of("`<$") != std::string_view::npos || literal.find("](") != std::string_view::npos;
    }
    cmark_iter_free(iter);
    return open;
}

// ---- The stream.

class Stream {
public:
    Stream(std::string_view text, BlockVisitor& visitor, std::size_t partSize)
        : text_(text),
          visitor_(visitor),
          wantsPlaces_(visitor.wantsPlaces()),
          partSize_(std::max<std::size_t>(partSize, 1)),
          options_(optionsFor(text)) {}

    void run() {
        // A link reference definition is used anywhere in the text: a text that may hold one is
        // parsed whole.
        if (text_.size() <= partSize_ || text_.find("]:") != std::string_view::npos) {
            visitAll(text_);
            return;
        }
        std::size_t at = 0;
        while (at < text_.size()) at = step(at);
    }

private:
    // Parses `text` (a part of the whole) whole and hands over every block; with `lastPiece`,
    // the first is the last piece of a paragraph whose earlier pieces were handed over already.
    void visitAll(std::string_view text, bool lastPiece = false) {
        const MarkdownDocument document = parsePart(text, options_);
        const std::vector<cmark_node*> blocks = childrenOf(document.root());
        const std::vector<std::size_t> starts = wantsPlaces_ ? lineStarts(text) : std::vector<std::size_t>{};
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            const BlockPart part = i == 0 && lastPiece && isParagraph(blocks[i]) ? BlockPart::last : BlockPart::whole;
            hand(blocks[i], part, static_cast<std::size_t>(text.data() - text_.data()), starts, text.size());
        }
    }

    // Hands a block of the part that begins at `base` to the visitor, with its place when wanted.
    void hand(cmark_node* block, BlockPart part, std::size_t base, const std::vector<std::size_t>& starts, std::size_t length) {
        if (wantsPlaces_)
            visitor_.placedBlock(block, part, placeOf(block, base, starts, length));
        else
            visitor_.block(block, part);
    }

    // Hands over the blocks from `at` that can be told apart in a part beginning there, and
    // answers where the next part begins.
    std::size_t step(std::size_t at) {
        // A list is handed over a piece at a time (listPiece), from parts of a piece's size: its
        // items' trees take many times their text (a list of links, 40 times).
        for (std::size_t reach = mayBeginListItem(text_, at) ? pieceSize() : partSize_;; reach *= 2) {
            if (text_.size() - at <= reach) {
                visitAll(text_.substr(at));
                return text_.size();
            }
            // The part ends with the line that holds its last byte, unless that line is long:
            // then before it, and when that is the part's first line, a paragraph it begins is
            // cut within it, anything else waits for a larger part.
            const std::size_t lastLine = lineStartOf(text_, at + reach - 1);
            std::size_t end = lineEndFrom(text_, at + reach - 1);
            bool beforeLongLine = false;
            if (end - lastLine > reach) {
                if (lastLine > at) {
                    end = lastLine;
                    beforeLongLine = true;
                } else if (end - at > 2 * reach) {
                    if (beginsPart(text_, at)) {
                        if (const std::optional<std::size_t> next = paragraph(at)) return *next;
                    }
                    continue;
                }
            }
            if (end >= text_.size()) {
                visitAll(text_.substr(at));
                return text_.size();
            }
            const std::string_view part = text_.substr(at, end - at);
            const MarkdownDocument document = parsePart(part, options_);
            const std::vector<cmark_node*> blocks = childrenOf(document.root());
            if (blocks.empty()) return end;  // blank lines only
            // A long line that begins a paragraph of its own leaves every block before it as it is.
            if (beforeLongLine && beginsPart(text_, end) && beginsParagraph(part, end)) {
                const std::vector<std::size_t> starts = lineStarts(part);
                for (cmark_node* block : blocks) hand(block, BlockPart::whole, at, starts, part.size());
                return end;
            }
            const std::vector<std::size_t> starts = lineStarts(part);
            auto startOf = [&](cmark_node* block) -> std::optional<std::size_t> {
                const int line = cmark_node_get_start_line(block);
                if (line < 1 || static_cast<std::size_t>(line) > starts.size()) return std::nullopt;
                const std::size_t offset = starts[static_cast<std::size_t>(line) - 1];
                if (startsWithByteOrderMark(part, offset)) return std::nullopt;
                return offset;
            };
            // The last block that begins on a line after every block before it: the blocks before
            // it are as the whole text has them. A paragraph that a table's header row was taken
            // from tells no lines (nor do the positions of its text), and the table tells the
            // paragraph's first line: the two are cut before together, where the table says.
            std::optional<std::size_t> cutBefore;  // the last block a cut may be made before
            std::optional<std::size_t> cutAt;      // and its line's offset in the part
            int lastEnd = 0;
            for (std::size_t k = 0; k < blocks.size(); ++k) {
                const bool headsTable = cmark_node_get_start_line(blocks[k]) == 0 && isParagraph(blocks[k]) && k + 1 < blocks.size() &&
                                        isTable(blocks[k + 1]);
                cmark_node* told = headsTable ? blocks[k + 1] : blocks[k];
                const int begins = cmark_node_get_start_line(told);
                const int ends = endLineOf(told);
                if (begins < 1 || ends < begins || begins <= lastEnd) break;
                if (k > 0) {
                    if (const std::optional<std::size_t> offset = startOf(told); offset && *offset > 0) {
                        cutBefore = k;
                        cutAt = offset;
                    }
                }
                lastEnd = ends;
                if (headsTable) ++k;
            }
            if (cutBefore) {
                for (std::size_t i = 0; i < *cutBefore; ++i) hand(blocks[i], BlockPart::whole, at, starts, part.size());
                return at + *cutAt;
            }
            // One block runs on to the part's end. Blank lines before it are passed over.
            const bool headsTable = cmark_node_get_start_line(blocks[0]) == 0 && isParagraph(blocks[0]) && blocks.size() > 1 && isTable(blocks[1]);
            const std::optional<std::size_t> first = startOf(headsTable ? blocks[1] : blocks[0]);
            if (first && *first > 0) return at + *first;
            if (first && blocks.size() == 1 && isParagraph(blocks[0])) {
                if (const std::optional<std::size_t> next = paragraph(at)) return *next;
            }
            if (first && blocks.size() == 1 && isList(blocks[0])) {
                if (const std::optional<std::size_t> next = listPiece(blocks[0], at, starts)) return *next;
            }
            // Anything else, or a paragraph that cannot be cut, in a larger part.
        }
    }

    // Whether the line at `line`, after `before` (the lines from the part's start up to it),
    // begins a paragraph of its own rather than going on with the block before it: a line that
    // begins with a letter does so, or not, whatever follows its first letters.
    bool beginsParagraph(std::string_view before, std::size_t line) const {
        const std::size_t lineEnd = std::min(lineEndFrom(text_, line), line + 64);
        std::string probeText(before);
        probeText += withoutLineBreak(text_.substr(line, lineEnd - line));
        probeText += '\n';
        const MarkdownDocument document = parsePart(probeText, options_);
        const std::vector<cmark_node*> blocks = childrenOf(document.root());
        if (blocks.empty() || !isParagraph(blocks.back())) return false;
        // `before` ends with a line break: the line is the one after its lines.
        return cmark_node_get_start_line(blocks.back()) == static_cast<int>(lineStarts(before).size()) + 1;
    }

    // ---- A long list from `at`, which runs on to the end of the part it was parsed from.
    //
    // The parser decides line by line where an item begins: an item of the part's list that
    // begins after the list's first line begins there in the whole text's tree too, and every
    // item before it is as the whole text has it. The list is handed over with those items, the
    // rest taken off, as a list of its own, and the next part begins with the item taken off.
    // Only the list's own marks may differ from the whole's (whether it is tight, the number an
    // ordered piece starts at), and they decide no link, tag, heading or chip.

    // Hands over the items of `list` (the part's only block, at its start) but its last, and
    // answers where the last begins; nothing when it has no other.
    std::optional<std::size_t> listPiece(cmark_node* list, std::size_t at, const std::vector<std::size_t>& starts) {
        cmark_node* last = cmark_node_last_child(list);
        if (last == nullptr || last == cmark_node_first_child(list)) return std::nullopt;
        const int line = cmark_node_get_start_line(last);
        if (line <= cmark_node_get_start_line(list) || static_cast<std::size_t>(line) > starts.size()) return std::nullopt;
        const std::size_t offset = starts[static_cast<std::size_t>(line) - 1];
        if (offset == 0 || startsWithByteOrderMark(text_, at + offset)) return std::nullopt;
        cmark_node_free(last);
        if (wantsPlaces_)
            visitor_.placedBlock(list, BlockPart::whole, BlockPlace{at, at + offset, true});
        else
            visitor_.block(list, BlockPart::whole);
        return at + offset;
    }

    // ---- A long paragraph from `start`, at the start of a line that begins it.

    // The size of a long paragraph's pieces: a quarter of a part. The parser's work on a
    // paragraph grows faster than its length (a paragraph of 1 MB took 1.6 s where one of
    // 250 KB took 0.04 s), and a piece is parsed whole.
    std::size_t pieceSize() const { return std::max<std::size_t>(partSize_ / 4, 1); }

    // Hands over the paragraph in pieces and answers where the text after it begins; nothing when
    // the paragraph has to be parsed whole with what follows.
    std::optional<std::size_t> paragraph(std::size_t start) {
        const std::string_view firstLine = text_.substr(start, lineEndFrom(text_, start) - start);
        // A paragraph that begins with "[" may begin with link reference definitions.
        const std::size_t indent = firstLine.find_first_not_of(' ');
        if (indent == std::string_view::npos || firstLine[indent] == '[') return std::nullopt;
        const std::optional<std::size_t> end = paragraphEnd(start);
        if (!end || *end == start) return std::nullopt;
        std::size_t at = start;
        BlockPart part = BlockPart::first;
        while (*end - at > pieceSize()) {
            const std::optional<std::size_t> cut = cutPiece(at, *end, part);
            if (!cut) break;
            at = *cut;
            part = BlockPart::middle;
        }
        visitAll(text_.substr(at, *end - at), part != BlockPart::first);
        return end;
    }

    // Where the paragraph beginning at `start` ends: the start of the first line after it (the
    // text's end when it runs on to there). Nothing when the paragraph becomes something else as
    // a whole (a setext heading), or a later line cannot be told about without a long one.
    std::optional<std::size_t> paragraphEnd(std::size_t start) {
        std::size_t previous = start;
        for (std::size_t line = lineEndFrom(text_, start); line < text_.size();) {
            const std::size_t next = lineEndFrom(text_, line);
            const std::string_view content = withoutLineBreak(text_.substr(line, next - line));
            if (isBlank(content)) return line;
            std::size_t column = 0;
            std::size_t i = 0;
            for (; i < content.size() && (content[i] == ' ' || content[i] == '\t'); ++i) column = content[i] == '\t' ? column + 4 - column % 4 : column + 1;
            if (column >= 4 || mayEndParagraph(static_cast<unsigned char>(content[i]))) {
                const std::string_view before = withoutLineBreak(text_.substr(previous, line - previous));
                switch (askParser(before, content)) {
                    case Continuation::goesOn: break;
                    case Continuation::ends: return line;
                    // The paragraph's last line heads a table: the paragraph is taken with it.
                    case Continuation::endsBefore: return std::nullopt;
                    case Continuation::unknown: return std::nullopt;
                }
            }
            previous = line;
            line = next;
        }
        return text_.size();
    }

    enum class Continuation { goesOn, ends, endsBefore, unknown };


    // What `line` does to an open paragraph whose last line is `before`, as the parser reads
    // them: the paragraph goes on, ends before it, ends before `before` (which heads a table),
    // or the whole paragraph is a setext heading (unknown to the caller).
    Continuation askParser(std::string_view before, std::string_view line) {
        // Only a table's delimiter row reads the line before it; to any other line the
        // paragraph's last line makes no difference.
        const bool mayBeDelimiterRow = line.find('-') != std::string_view::npos &&
                                       line.find_first_not_of("|-: \t") == std::string_view::npos;
        // That line is then read as the parser reads it after the row, so it has to read alone
        // as it does within the paragraph: it begins a part.
        if (mayBeDelimiterRow && (before.size() > partSize_ || !beginsPart(before, 0))) return Continuation::unknown;
        std::string probeText(mayBeDelimiterRow ? before : std::string_view("a"));
        probeText += '\n';
        probeText += line;
        probeText += '\n';
        const MarkdownDocument document = parsePart(probeText, options_);
        const std::vector<cmark_node*> blocks = childrenOf(document.root());
        if (blocks.empty()) return Continuation::unknown;
        if (blocks.size() == 1 && isParagraph(blocks[0]) && cmark_node_get_end_line(blocks[0]) == 2) return Continuation::goesOn;
        if (cmark_node_get_start_line(blocks[0]) == 1 && cmark_node_get_end_line(blocks[0]) == 2 && !isParagraph(blocks[0])) {
            return isTable(blocks[0]) ? Continuation::endsBefore : Continuation::unknown;
        }
        return Continuation::ends;
    }

    // Hands over the piece of the paragraph from `at`, which ends before `end`, when a place can
    // be found where the paragraph can be cut; answers that place.
    std::optional<std::size_t> cutPiece(std::size_t at, std::size_t end, BlockPart part) {
        for (std::size_t reach = pieceSize(); at + reach < end; reach *= 2) {
            std::size_t from = at + reach;
            for (int tries = 0; tries < 4 && from < end; ++tries) {
                const std::optional<std::size_t> cut = nextCut(at, from, end);
                if (!cut) break;
                if (tryPiece(at, *cut, part)) return cut;
                from = *cut + 1;
            }
        }
        return std::nullopt;
    }

    // The first place at or after `from` (and before `end`) where a piece from `at` may end: the
    // start of a line that begins a part, found within a few kilobytes; else, within a line, a
    // letter after a single space.
    std::optional<std::size_t> nextCut(std::size_t at, std::size_t from, std::size_t end) const {
        constexpr std::size_t kLineSearch = 64 * 1024;
        for (std::size_t line = lineEndFrom(text_, from - 1); line < end && line < from + kLineSearch; line = lineEndFrom(text_, line)) {
            if (beginsPart(text_, line)) return line;
        }
        for (std::size_t i = std::max(from, at + 2); i < end; ++i) {
            if (isLineBreak(text_[i])) continue;
            if (text_[i - 1] != ' ' || !isASCIILetter(text_[i])) continue;
            const char twoBefore = text_[i - 2];
            if (twoBefore == ' ' || twoBefore == '\t' || twoBefore == '\\' || isLineBreak(twoBefore)) continue;
            return i;
        }
        return std::nullopt;
    }

    // Parses the piece [at, cut) with the probe and hands it over when it ends with nothing open.
    bool tryPiece(std::size_t at, std::size_t cut, BlockPart part) {
        const std::string_view piece = text_.substr(at, cut - at);
        if (piece.find_first_of(std::string_view("\x1E\x1F", 2)) != std::string_view::npos) return false;
        const bool withinLine = !isLineBreak(text_[cut - 1]);
        if (withinLine) {
            // A highlight may reach over the cut inside a line.
            std::size_t lineStart = piece.find_last_of("\r\n");
            lineStart = lineStart == std::string_view::npos ? 0 : lineStart + 1;
            if (piece.find("==", lineStart) != std::string_view::npos) return false;
        }
        std::string probeText(piece);
        if (withinLine) probeText += '\n';
        probeText += "\x1F\n\n\x1E\n";
        probeState = PartProbe{};
        const MarkdownDocument document = parsePart(probeText, options_, partProbe());
        const PartProbe seen = std::move(probeState);
        probeState = PartProbe{};
        if (!seen.reachedEnd || !seen.reachedAfter || seen.bracketOpen || seen.markWaiting) return false;
        const std::vector<cmark_node*> blocks = childrenOf(document.root());
        if (blocks.size() != 2 || !isParagraph(blocks[0]) || !isParagraph(blocks[1]) || cmark_node_get_start_line(blocks[0]) != 1) return false;
        cmark_node* sentinel = cmark_node_last_child(blocks[0]);
        if (sentinel == nullptr || cmark_node_get_type(sentinel) != CMARK_NODE_TEXT || MarkdownNode::literal(sentinel) != "\x1F") return false;
        cmark_node_free(sentinel);
        cmark_node_free(blocks[1]);
        if (showsOpenConstruct(blocks[0])) return false;
        if (wantsPlaces_)
            visitor_.placedBlock(blocks[0], part, BlockPlace{at, cut, true});
        else
            visitor_.block(blocks[0], part);
        return true;
    }

    std::string_view text_;
    BlockVisitor& visitor_;
    bool wantsPlaces_;
    std::size_t partSize_;
    int options_;
};

}  // namespace

void forEachBlock(std::string_view text, BlockVisitor& visitor, std::size_t partSize) { Stream(text, visitor, partSize).run(); }

}  // namespace welmora::MarkdownParser
