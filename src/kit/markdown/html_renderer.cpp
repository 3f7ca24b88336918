#include "kit/markdown/html_renderer.hpp"

#include "kit/markdown/html_escape.hpp"
#include "kit/markdown/plain_text.hpp"
#include "kit/markdown/sanitizer.hpp"
#include "kit/markdown/smart_typography.hpp"
#include "kit/markdown/tag.hpp"
#include "kit/support/character_probe.hpp"
#include "kit/support/text.hpp"
#include "kit/support/url.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

namespace welmora {
namespace {

using MarkdownParser::TableAlignment;

bool isASCIISpaceOrTab(char c) { return c == ' ' || c == '\t'; }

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

unsigned classesIn(std::string_view s) {
    unsigned found = 0;
    for (char c : s) found |= kByteClass[static_cast<unsigned char>(c)];
    return found;
}

// Prose: smart typography, then escaping; each step only where it can change something (smart
// typography never introduces a character that needs escaping).
void appendProse(std::string& out, std::string_view s, unsigned classes) {
    if ((classes & kTypographic) == 0) {
        if ((classes & kTextEscape) != 0) out += HTML::escape(s);
        else out += s;
        return;
    }
    const std::string smart = SmartTypography::apply(s);
    if ((classes & kTextEscape) != 0) out += HTML::escape(smart);
    else out += smart;
}

void appendProse(std::string& out, std::string_view s) { appendProse(out, s, classesIn(s)); }

void appendEscaped(std::string& out, std::string_view s) {
    if ((classesIn(s) & kTextEscape) == 0) out += s;
    else out += HTML::escape(s);
}

void appendAttribute(std::string& out, std::string_view s) {
    if ((classesIn(s) & (kTextEscape | kAttributeOnly)) == 0) out += s;
    else out += HTML::escapeAttribute(s);
}

const char* literalOf(cmark_node* node) {
    const char* literal = cmark_node_get_literal(node);
    return literal != nullptr ? literal : "";
}

// A destination with a scheme (letters, digits, "+", "-", "." after a letter, then ":") leaves
// the reading view: such links open outside and carry class="external". A relative path, even
// one whose file name holds a colon, is a link inside the vault.
bool isExternal(std::string_view destination) { return !url::scheme(destination).empty(); }

bool isVoidElement(std::string_view name) { return name == "br" || name == "hr" || name == "img"; }

char32_t codePointAt(std::string_view text, std::size_t pos) { return text::decodeUTF8(text, pos); }

// Whether the character starting at `pos` may continue an inline tag: letters, digits, "_", "-", "/".
bool isTagRunCharacter(std::string_view text, std::size_t pos) {
    const char c = text[pos];
    if (c == '_' || c == '-' || c == '/') return true;
    if (static_cast<unsigned char>(c) < 0x80) return std::isalnum(static_cast<unsigned char>(c)) != 0;
    const char32_t first = text::decodeUTF8(text, pos);
    return text::isAlphabetic(first) || text::hasNumericType(first);
}

// Column and row spans of every cell of a table, decided from the cells' source extents:
// a cell with nothing between two adjacent pipes ends before it starts.
struct SpanCell {
    int columns = 1;
    int rows = 1;
};

bool isAdjacentPipeCell(cmark_node* cell) {
    return cmark_node_get_start_line(cell) != 0 && cmark_node_get_end_column(cell) < cmark_node_get_start_column(cell);
}

bool isRowSpanMarker(cmark_node* cell) {
    cmark_node* child = cmark_node_first_child(cell);
    if (child == nullptr || cmark_node_next(child) != nullptr || cmark_node_get_type(child) != CMARK_NODE_TEXT) return false;
    return text::trimView(literalOf(child)) == "^";
}

}  // namespace

// ---- Info strings and callout heads ----

CodeFence CodeFence::parse(std::string_view info) {
    CodeFence fence;
    std::string_view s = text::trimView(info);
    if (s.empty()) return fence;
    std::string rest(s);
    const std::size_t open = rest.find('{');
    if (open != std::string::npos) {
        const std::size_t close = rest.find('}');
        if (close != std::string::npos && close > open) {
            std::string_view inner = text::trimView(std::string_view(rest).substr(open + 1, close - open - 1));
            if (!inner.empty()) fence.highlight = std::string(inner);
            rest = std::string(text::trimView(rest.substr(0, open) + rest.substr(close + 1)));
        }
    }
    std::string_view word(rest);
    if (const std::size_t space = word.find(' '); space != std::string_view::npos) word = word.substr(0, space);
    if (const std::size_t colon = word.find(':'); colon != std::string_view::npos) {
        fence.language = std::string(word.substr(0, colon));
        if (colon + 1 < word.size()) fence.fileName = std::string(word.substr(colon + 1));
    } else {
        fence.language = std::string(word);
    }
    return fence;
}

std::optional<Callout> Callout::parse(std::string_view text) {
    std::string_view line = text.substr(0, std::min(text.find('\n'), text.size()));
    if (text::graphemeCount(line) < 4 || !text::startsWith(line, "[!")) return std::nullopt;
    const std::size_t close = line.find(']', 2);
    if (close == std::string_view::npos) return std::nullopt;
    Callout callout;
    callout.type = std::string(text::trimView(line.substr(2, close - 2)));
    if (callout.type.empty()) return std::nullopt;
    std::string_view rest = line.substr(close + 1);
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        callout.collapsed = rest.front() == '-';
        rest.remove_prefix(1);
    }
    callout.title = std::string(text::trimView(rest));
    return callout;
}

// ---- The walk ----

void HTMLRenderer::visit(cmark_node* node) {
    cmark_iter* iter = cmark_iter_new(node);
    for (cmark_event_type ev; (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
        cmark_node* current = cmark_iter_get_node(iter);
        if (ev == CMARK_EVENT_ENTER) {
            if (!step(current, true)) cmark_iter_reset(iter, current, CMARK_EVENT_EXIT);
        } else {
            step(current, false);
        }
    }
    cmark_iter_free(iter);
}

bool HTMLRenderer::step(cmark_node* node, bool entering) {
    // A highlight across nodes closes in a later text run of its parent; should that run not be
    // written, it closes with the parent.
    if (!entering && highlight_ && node == highlight_->parent) closeHighlight();
    switch (cmark_node_get_type(node)) {
        case CMARK_NODE_DOCUMENT:
            if (entering) openScope();
            else closeScope();
            return true;
        case CMARK_NODE_PARAGRAPH: return visitParagraph(node, entering);
        case CMARK_NODE_HEADING: return visitHeading(node, entering);
        case CMARK_NODE_CODE_BLOCK: visitCodeBlock(node); return false;
        case CMARK_NODE_BLOCK_QUOTE: return visitBlockQuote(node, entering);
        case CMARK_NODE_LIST: visitList(node, entering); return true;
        case CMARK_NODE_ITEM: visitListItem(node, entering); return true;
        case CMARK_NODE_THEMATIC_BREAK: result += "<hr />\n"; return false;
        case CMARK_NODE_HTML_BLOCK: visitHTMLBlock(node); return false;
        case CMARK_NODE_TEXT: visitText(node); return false;
        case CMARK_NODE_SOFTBREAK: result += '\n'; return false;
        case CMARK_NODE_LINEBREAK: result += "<br />\n"; return false;
        case CMARK_NODE_CODE:
            result += "<code>";
            appendEscaped(result, literalOf(node));
            result += "</code>";
            return false;
        case CMARK_NODE_HTML_INLINE: visitInlineHTML(node); return false;
        case CMARK_NODE_EMPH: result += entering ? "<em>" : "</em>"; return true;
        case CMARK_NODE_STRONG: result += entering ? "<strong>" : "</strong>"; return true;
        case CMARK_NODE_LINK: visitLink(node, entering); return true;
        case CMARK_NODE_IMAGE: visitImage(node); return false;
        default: break;
    }
    if (MarkdownParser::isStrikethrough(node)) {
        result += entering ? "<del>" : "</del>";
    } else if (MarkdownParser::isTable(node)) {
        visitTable(node, entering);
    } else if (MarkdownParser::isTableRow(node)) {
        visitTableRow(node, entering);
    } else if (MarkdownParser::isTableCell(node)) {
        return visitTableCell(node, entering);
    }
    // Any other kind (custom blocks and inlines) contributes only its children.
    return true;
}

// ---- Blocks ----

bool HTMLRenderer::visitParagraph(cmark_node* node, bool entering) {
    if (entering) {
        if (node == skipNode_) {
            skipNode_ = nullptr;
            return false;
        }
        cmark_node* child = cmark_node_first_child(node);
        if (child != nullptr && cmark_node_next(child) == nullptr && cmark_node_get_type(child) == CMARK_NODE_IMAGE) {
            result += "<figure>";
            writeImage(child);
            const std::string caption = MarkdownText::plainText(child);
            if (!caption.empty()) {
                result += "<figcaption>";
                appendEscaped(result, caption);
                result += "</figcaption>";
            }
            result += "</figure>\n";
            return false;
        }
        result += "<p>";
        openScope();
    } else {
        closeScope();
        result += "</p>\n";
    }
    return true;
}

bool HTMLRenderer::visitHeading(cmark_node* node, bool entering) {
    const int level = std::clamp(cmark_node_get_heading_level(node), 1, 6);
    const char digit = static_cast<char>('0' + level);
    if (entering) {
        const std::string id = uniqueSlug(MarkdownText::plainText(node));
        result += "<h";
        result += digit;
        result += " id=\"";
        appendAttribute(result, id);
        result += "\">";
        openScope();
    } else {
        closeScope();
        result += "</h";
        result += digit;
        result += ">\n";
    }
    return true;
}

void HTMLRenderer::visitCodeBlock(cmark_node* node) {
    const CodeFence fence = CodeFence::parse(cmark_node_get_fence_info(node) ? cmark_node_get_fence_info(node) : "");
    const std::string_view code = literalOf(node);
    if (text::asciiLower(fence.language) == "mermaid") {
        result += "<pre class=\"mermaid\">";
        appendEscaped(result, code);
        result += "</pre>\n";
        return;
    }
    if (!fence.language.empty() || fence.fileName) {
        result += "<pre";
        if (!fence.language.empty()) {
            result += " data-lang=\"";
            appendAttribute(result, fence.language);
            result += '"';
        }
        if (fence.fileName) {
            result += " data-file=\"";
            appendAttribute(result, *fence.fileName);
            result += '"';
        }
        if (fence.highlight) {
            result += " data-hl=\"";
            appendAttribute(result, *fence.highlight);
            result += '"';
        }
        result += "><code";
        if (!fence.language.empty()) {
            result += " class=\"language-";
            appendAttribute(result, fence.language);
            result += '"';
        }
        result += '>';
    } else {
        result += "<pre><code>";
    }
    appendEscaped(result, code);
    result += "</code></pre>\n";
}

bool HTMLRenderer::visitBlockQuote(cmark_node* node, bool entering) {
    if (entering) {
        if (!renderCalloutIfPresent(node)) result += "<blockquote>\n";
        openScope();
        return true;
    }
    closeScope();
    if (!openCallouts_.empty() && openCallouts_.back().node == node) {
        result += "</div>\n";
        result += openCallouts_.back().foldable ? "</details>\n" : "</div>\n";
        openCallouts_.pop_back();
    } else {
        result += "</blockquote>\n";
    }
    return true;
}

bool HTMLRenderer::renderCalloutIfPresent(cmark_node* blockQuote) {
    cmark_node* paragraph = cmark_node_first_child(blockQuote);
    if (paragraph == nullptr || cmark_node_get_type(paragraph) != CMARK_NODE_PARAGRAPH) return false;
    cmark_node* head = cmark_node_first_child(paragraph);
    if (head == nullptr || cmark_node_get_type(head) != CMARK_NODE_TEXT) return false;
    const std::string_view headText = literalOf(head);
    const std::optional<Callout> callout = Callout::parse(headText);
    if (!callout) return false;

    std::string type;
    appendAttribute(type, text::lowercase(callout->type));
    const bool foldable = callout->collapsed.has_value();
    if (foldable) {
        result += "<details class=\"callout callout-" + type + "\" data-callout=\"" + type + "\"";
        if (!*callout->collapsed) result += " open";
        result += ">\n<summary class=\"callout-title\">";
    } else {
        result += "<div class=\"callout callout-" + type + "\" data-callout=\"" + type + "\">\n<div class=\"callout-title\">";
    }

    // The rest of the head line after its first text run (emphasis, links, code in the title)
    // belongs to the title; the lines after the first break form the body's first paragraph.
    cmark_node* firstBreak = nullptr;
    for (cmark_node* n = cmark_node_next(head); n != nullptr; n = cmark_node_next(n)) {
        const cmark_node_type t = cmark_node_get_type(n);
        if (t == CMARK_NODE_SOFTBREAK || t == CMARK_NODE_LINEBREAK) {
            firstBreak = n;
            break;
        }
    }
    cmark_node* titleRest = cmark_node_next(head) != firstBreak ? cmark_node_next(head) : nullptr;
    if (!callout->title.empty() || titleRest == nullptr) {
        if (!callout->title.empty()) {
            appendEscaped(result, callout->title);
        } else {
            // "my-type" becomes "My-type": words are separated by spaces, tabs and line ends only.
            const std::string lower = text::lowercase(callout->type);
            std::string titled;
            bool wordStart = true;
            std::size_t pos = 0;
            while (pos < lower.size()) {
                const std::size_t start = pos;
                const char32_t c = text::decodeUTF8(lower, pos);
                if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                    wordStart = true;
                    titled.append(lower, start, pos - start);
                } else if (wordStart) {
                    wordStart = false;
                    text::appendUTF8(titled, static_cast<char32_t>(u_toupper(static_cast<UChar32>(c))));
                } else {
                    titled.append(lower, start, pos - start);
                }
            }
            appendEscaped(result, titled);
        }
    }
    if (titleRest != nullptr) {
        if (!callout->title.empty() && !headText.empty() && isASCIISpaceOrTab(headText.back())) result += ' ';
        openScope();
        for (cmark_node* n = titleRest; n != firstBreak; n = cmark_node_next(n)) visit(n);
        closeScope();
    }
    result += foldable ? "</summary>\n" : "</div>\n";
    result += "<div class=\"callout-body\">\n";
    if (firstBreak != nullptr && cmark_node_next(firstBreak) != nullptr) {
        result += "<p>";
        openScope();
        for (cmark_node* n = cmark_node_next(firstBreak); n != nullptr; n = cmark_node_next(n)) visit(n);
        closeScope();
        result += "</p>\n";
    }
    openCallouts_.push_back({blockQuote, foldable});
    skipNode_ = paragraph;
    return true;
}

void HTMLRenderer::visitList(cmark_node* node, bool entering) {
    if (cmark_node_get_list_type(node) == CMARK_ORDERED_LIST) {
        if (!entering) {
            result += "</ol>\n";
        } else if (const int start = cmark_node_get_list_start(node); start == 1) {
            result += "<ol>\n";
        } else {
            result += "<ol start=\"" + std::to_string(start) + "\">\n";
        }
    } else {
        result += entering ? "<ul>\n" : "</ul>\n";
    }
}

void HTMLRenderer::visitListItem(cmark_node* node, bool entering) {
    if (!entering) {
        closeScope();
        result += "</li>\n";
        return;
    }
    switch (MarkdownParser::taskState(node)) {
        case MarkdownParser::TaskState::checked:
            result += "<li class=\"task-list-item\"><input type=\"checkbox\" disabled checked /> ";
            break;
        case MarkdownParser::TaskState::unchecked:
            result += "<li class=\"task-list-item\"><input type=\"checkbox\" disabled /> ";
            break;
        case MarkdownParser::TaskState::none: result += "<li>"; break;
    }
    openScope();
}

void HTMLRenderer::visitHTMLBlock(cmark_node* node) { writeBalancedHTML(HTMLSanitizer::sanitize(literalOf(node))); }

// ---- Tables ----

void HTMLRenderer::visitTable(cmark_node* node, bool entering) {
    if (!entering) {
        tableColumnAlignments.reset();
        tableSpans_.clear();
        result += "</table>\n</div>\n";
        return;
    }
    result += "<div class=\"welmora-table\">\n<table>\n";
    tableColumnAlignments = MarkdownParser::tableAlignments(node);
    const std::size_t columnCount = tableColumnAlignments->size();

    // The span rule: adjacent pipes widen the nearest earlier real cell of the row; a "^" cell
    // joins the nearest cell above in its column whose row span is not 0.
    tableSpans_.clear();
    tableRow_ = 0;
    for (cmark_node* row = cmark_node_first_child(node); row != nullptr; row = cmark_node_next(row)) {
        std::vector<CellSpan> spans;
        std::vector<bool> columnMarker;
        std::vector<bool> rowMarker;
        for (cmark_node* cell = cmark_node_first_child(row); cell != nullptr; cell = cmark_node_next(cell)) {
            const bool first = spans.empty();
            columnMarker.push_back(!first && isAdjacentPipeCell(cell));
            rowMarker.push_back(!columnMarker.back() && isRowSpanMarker(cell));
            spans.push_back({});
        }
        for (std::size_t i = 1; i < spans.size(); ++i) {
            if (!columnMarker[i]) continue;
            spans[i].columns = 0;
            std::size_t j = i;
            while (j > 0 && columnMarker[j]) --j;
            spans[j].columns += 1;
        }
        const bool body = !tableSpans_.empty();
        for (std::size_t c = 0; c < spans.size(); ++c) {
            if (!rowMarker[c]) continue;
            spans[c].rows = 0;
            if (!body || c >= columnCount) continue;
            for (std::size_t r = tableSpans_.size(); r-- > 0;) {
                if (c < tableSpans_[r].size() && tableSpans_[r][c].rows > 0) {
                    tableSpans_[r][c].rows += 1;
                    break;
                }
            }
        }
        tableSpans_.push_back(std::move(spans));
    }
}

void HTMLRenderer::visitTableRow(cmark_node* node, bool entering) {
    const bool head = MarkdownParser::isTableHeaderRow(node);
    if (entering) {
        if (head) {
            result += "<thead>\n<tr>\n";
            inTableHead = true;
        } else {
            cmark_node* previous = cmark_node_previous(node);
            if (previous == nullptr || MarkdownParser::isTableHeaderRow(previous)) result += "<tbody>\n";
            result += "<tr>\n";
        }
        currentTableColumn = 0;
        return;
    }
    if (head) {
        inTableHead = false;
        result += "</tr>\n</thead>\n";
    } else {
        result += "</tr>\n";
        if (cmark_node_next(node) == nullptr) result += "</tbody>\n";
    }
    ++tableRow_;
}

bool HTMLRenderer::visitTableCell(cmark_node* /*cell*/, bool entering) {
    if (!entering) {
        if (!cellOpen_) return true;
        cellOpen_ = false;
        closeScope();
        result += inTableHead ? "</th>\n" : "</td>\n";
        return true;
    }
    const std::size_t column = currentTableColumn++;
    if (!tableColumnAlignments || column >= tableColumnAlignments->size()) return false;
    SpanCell span;
    if (tableRow_ < tableSpans_.size() && column < tableSpans_[tableRow_].size()) {
        span = {tableSpans_[tableRow_][column].columns, tableSpans_[tableRow_][column].rows};
    }
    if (span.columns == 0 || span.rows == 0) return false;
    result += inTableHead ? "<th" : "<td";
    switch ((*tableColumnAlignments)[column]) {
        case TableAlignment::left: result += " align=\"left\""; break;
        case TableAlignment::center: result += " align=\"center\""; break;
        case TableAlignment::right: result += " align=\"right\""; break;
        case TableAlignment::none: break;
    }
    if (span.rows > 1) result += " rowspan=\"" + std::to_string(span.rows) + "\"";
    if (span.columns > 1) result += " colspan=\"" + std::to_string(span.columns) + "\"";
    result += '>';
    cellOpen_ = true;
    openScope();
    return true;
}

// ---- Inline content ----

void HTMLRenderer::visitText(cmark_node* node) {
    const std::string_view text = literalOf(node);
    if (MarkdownParser::isMath(node)) {
        // TeX for the page's math script, exactly as written.
        appendEscaped(result, text);
        return;
    }
    currentText_ = node;
    if (highlight_ && highlight_->closer == node) {
        const std::size_t at = highlight_->closesAt;
        renderTextRun(text.substr(0, at), {});
        closeHighlight();
        renderTextRun(text.substr(at + 2), {.endsRun = true, .afterMarks = true});
    } else {
        renderTextRun(text, {.endsRun = true});
    }
    currentText_ = nullptr;
}

void HTMLRenderer::renderTextRun(std::string_view text, Piece piece) {
    if (text.find("[[") == std::string_view::npos) {
        renderTextWithFootnotes(text, piece);
        return;
    }
    std::vector<InlineToken> tokens = WikilinkScanner::scan(text);
    for (std::size_t t = 0; t < tokens.size(); ++t) {
        if (auto* link = std::get_if<Wikilink>(&tokens[t])) {
            wikilinks.push_back(*link);
            renderWikilink(*link);
        } else {
            const Piece part{.endsRun = piece.endsRun && t + 1 == tokens.size(),
                             .afterMarks = piece.afterMarks && t == 0};
            renderTextWithFootnotes(std::get<std::string>(tokens[t]), part);
        }
    }
}

// The closing marks of a highlight opened at the end of the current text run: the first "=="
// outside wikilinks in a later text run of the same parent, before any line break. Anything in
// between (emphasis, links, code) is highlighted with it. The closing marks must follow
// something other than whitespace, as inside one run.
std::optional<HTMLRenderer::OpenHighlight> HTMLRenderer::highlightAcross() const {
    if (currentText_ == nullptr) return std::nullopt;
    for (cmark_node* sibling = cmark_node_next(currentText_); sibling; sibling = cmark_node_next(sibling)) {
        const cmark_node_type type = cmark_node_get_type(sibling);
        if (type == CMARK_NODE_SOFTBREAK || type == CMARK_NODE_LINEBREAK) return std::nullopt;
        if (type != CMARK_NODE_TEXT || MarkdownParser::isMath(sibling)) continue;
        const std::string_view text = literalOf(sibling);
        std::size_t at = std::string_view::npos;
        std::size_t offset = 0;
        auto firstPairIn = [&](std::string_view piece, std::size_t pieceStart) {
            const text::CharacterProbe probe(piece);
            for (std::size_t k = piece.find("=="); k != std::string_view::npos; k = piece.find("==", k + 1)) {
                if (probe.isCharacter(k, '=') && probe.isCharacter(k + 1, '=')) return pieceStart + k;
            }
            return std::string_view::npos;
        };
        if (text.find("[[") == std::string_view::npos) {
            at = firstPairIn(text, 0);
        } else {
            for (const InlineToken& token : WikilinkScanner::scan(text)) {
                if (const auto* link = std::get_if<Wikilink>(&token)) {
                    offset += link->raw.size();
                    continue;
                }
                const std::string& piece = std::get<std::string>(token);
                at = firstPairIn(piece, offset);
                if (at != std::string_view::npos) break;
                offset += piece.size();
            }
        }
        if (at == std::string_view::npos) continue;
        if (at > 0 && text::isWhitespace(text::CharacterProbe(text).firstCodePointBefore(at))) return std::nullopt;
        return OpenHighlight{cmark_node_parent(currentText_), sibling, at};
    }
    return std::nullopt;
}

void HTMLRenderer::closeHighlight() {
    closeScope();
    result += "</mark>";
    highlight_.reset();
}

void HTMLRenderer::renderWikilink(const Wikilink& link) {
    const std::string display = link.displayText();
    if (link.isEmbed) {
        if (link.embedsImage()) {
            result += "<img class=\"wikilink-embed\"";
            // The file name as it was typed: the parser's smart punctuation made "It's a photo.png"
            // "It’s a photo.png", which names no file. Written unless it could run script.
            const std::string file = SmartTypography::straighten(link.target);
            if (HTMLSanitizer::isSafeURL(file, HTMLSanitizer::URLUse::image)) {
                result += " src=\"";
                appendAttribute(result, file);
                result += '"';
            }
            result += " alt=\"";
            appendAttribute(result, display);
            result += "\" />";
        } else {
            result += "<div class=\"embed-placeholder\" data-target=\"";
            appendAttribute(result, link.target);
            result += "\">";
            appendEscaped(result, display);
            result += "</div>";
        }
        return;
    }
    if (wikilinkURL) {
        if (std::optional<std::string> address = wikilinkURL(link)) {
            result += "<a class=\"wikilink\" href=\"";
            appendAttribute(result, *address);
            result += "\">";
            appendEscaped(result, display);
            result += "</a>";
        } else {
            result += "<span class=\"wikilink unresolved\">";
            appendEscaped(result, display);
            result += "</span>";
        }
        return;
    }
    const bool resolved = !resolveWikilink || resolveWikilink(link);
    result += resolved ? "<a class=\"wikilink\" data-target=\"" : "<a class=\"wikilink unresolved\" data-target=\"";
    appendAttribute(result, link.target);
    result += '"';
    if (link.heading) {
        result += " data-heading=\"";
        appendAttribute(result, *link.heading);
        result += '"';
    }
    if (link.blockRef) {
        result += " data-block=\"";
        appendAttribute(result, *link.blockRef);
        result += '"';
    }
    result += " href=\"#\">";
    appendEscaped(result, display);
    result += "</a>";
}

void HTMLRenderer::renderTextWithFootnotes(std::string_view text, Piece piece) {
    if (footnoteNumbers.empty()) {
        escapeLinkifyingTags(text, piece);
        return;
    }
    std::size_t pending = 0;
    std::size_t i = 0;
    while ((i = text.find("[^", i)) != std::string_view::npos) {
        // The id runs to the first "]"; a "[" or a space before it, or the end, means no reference.
        std::size_t close = i + 2;
        while (close < text.size() && text[close] != ']' && text[close] != '[' && text[close] != ' ') ++close;
        if (close >= text.size() || text[close] != ']' || close == i + 2) {
            ++i;
            continue;
        }
        const std::string id(text.substr(i + 2, close - i - 2));
        const auto found = footnoteNumbers.find(id);
        if (found == footnoteNumbers.end()) {
            ++i;
            continue;
        }
        escapeLinkifyingTags(text.substr(pending, i - pending), {.afterMarks = piece.afterMarks && pending == 0});
        // The first reference is "fnref-<id>", the one the section's back link leads to; later
        // ones count on from 2, passing over ids that are some other footnote's first reference.
        std::string referenceId = id;
        if (int& count = footnoteReferenceCounts_[id]; ++count > 1) {
            while (footnoteNumbers.count(id + "-" + std::to_string(count)) != 0) ++count;
            referenceId += "-" + std::to_string(count);
        }
        result += "<sup class=\"footnote-ref\" id=\"fnref-";
        appendAttribute(result, referenceId);
        result += "\"><a href=\"#fn-";
        appendAttribute(result, id);
        result += "\">" + std::to_string(found->second) + "</a></sup>";
        referencedFootnotes.insert(id);
        i = close + 1;
        pending = i;
    }
    escapeLinkifyingTags(text.substr(pending),
                         {.endsRun = piece.endsRun, .afterMarks = piece.afterMarks && pending == 0});
}

void HTMLRenderer::escapeLinkifyingTags(std::string_view text, Piece piece) {
    const unsigned classes = classesIn(text);
    // Inside a highlight that spans nodes, text is prose only.
    if ((classes & kInlineSyntax) == 0 || highlight_) {
        appendProse(result, text, classes);
        return;
    }
    // Works on byte offsets of user-perceived characters. Only "=" and "#" bytes can start
    // something, so the scan jumps from one to the next; the probe answers character questions
    // from the neighbouring code points there and never segments the whole run.
    const text::CharacterProbe probe(text);
    const std::size_t n = text.size();
    auto nextSyntax = [&](std::size_t from) {
        while (from < n && (kByteClass[static_cast<unsigned char>(text[from])] & kInlineSyntax) == 0) ++from;
        return from;
    };
    auto nextEquals = [&](std::size_t from) {
        const std::size_t at = text.find('=', from);
        return at == std::string_view::npos ? n : at;
    };
    auto isPair = [&](std::size_t at) { return probe.isCharacter(at, '=') && probe.isCharacter(at + 1, '='); };
    auto flush = [&](std::size_t from, std::size_t to) { appendProse(result, text.substr(from, to - from)); };

    std::size_t pending = 0;
    std::size_t i = nextSyntax(0);
    while (i < n) {
        if (isPair(i)) {
            const bool textFollows = i + 2 < n && !text::isWhitespace(codePointAt(text, i + 2));
            std::size_t j = nextEquals(i + 2);
            while (j < n && !isPair(j)) j = nextEquals(j + 1);
            // Highlight: "==" followed by at least two characters, the first not whitespace, up to
            // the first later "==" that encloses something and does not follow whitespace.
            if (textFollows && probe.next(i + 2) < n && j < n && j > i + 2 &&
                !text::isWhitespace(probe.firstCodePointBefore(j))) {
                flush(pending, i);
                result += "<mark>";
                appendProse(result, text.substr(i + 2, j - i - 2));
                result += "</mark>";
                pending = j + 2;
                i = nextSyntax(pending);
                continue;
            }
            // No "==" later in this run: the closing marks may follow emphasis, a link or code.
            if (j == n && piece.endsRun && (textFollows || i + 2 == n)) {
                if (std::optional<OpenHighlight> across = highlightAcross()) {
                    flush(pending, i);
                    result += "<mark>";
                    openScope();
                    highlight_ = across;
                    appendProse(result, text.substr(i + 2));
                    return;
                }
            }
        }
        // Tag: "#" at the start or after whitespace, then a letter, then letters, digits, "_", "-", "/".
        const bool tagMayStart =
            i == 0 ? !piece.afterMarks : text::isWhitespace(probe.firstCodePointBefore(i));
        if (probe.isCharacter(i, '#') && tagMayStart && i + 1 < n && text::isAlphabetic(codePointAt(text, i + 1))) {
            std::size_t k = i + 1;
            while (k < n && isTagRunCharacter(text, k)) k = probe.next(k);
            const std::string_view run = text.substr(i + 1, k - i - 1);
            const std::string tag = Tag::normalize(run);
            if (!tag.empty()) {
                flush(pending, i);
                result += "<a class=\"welmora-tag-inline\" data-tag=\"";
                appendAttribute(result, tag);
                result += "\" href=\"#\">#";
                appendEscaped(result, run);
                result += "</a>";
                pending = k;
                i = nextSyntax(k);
                continue;
            }
        }
        i = nextSyntax(i + 1);
    }
    flush(pending, n);
}

void HTMLRenderer::visitLink(cmark_node* node, bool entering) {
    if (!entering) {
        result += "</a>";
        return;
    }
    const char* url = cmark_node_get_url(node);
    const std::string_view destination = url != nullptr ? url : "";
    // A destination that could run script is not written at all.
    if (!HTMLSanitizer::isSafeURL(destination, HTMLSanitizer::URLUse::link)) {
        result += "<a>";
        return;
    }
    result += "<a href=\"";
    appendAttribute(result, destination);
    result += '"';
    if (isExternal(destination)) result += " class=\"external\" rel=\"noopener\"";
    result += '>';
}

void HTMLRenderer::visitImage(cmark_node* node) { writeImage(node); }

void HTMLRenderer::writeImage(cmark_node* image) {
    const char* url = cmark_node_get_url(image);
    const std::string_view source = url != nullptr ? url : "";
    result += "<img";
    if (HTMLSanitizer::isSafeURL(source, HTMLSanitizer::URLUse::image)) {
        result += " src=\"";
        appendAttribute(result, source);
        result += '"';
    }
    result += " loading=\"lazy\"";
    const std::string alt = MarkdownText::plainText(image);
    if (!alt.empty()) {
        result += " alt=\"";
        appendAttribute(result, alt);
        result += '"';
    }
    if (const char* title = cmark_node_get_title(image); title != nullptr && *title != '\0') {
        result += " title=\"";
        appendAttribute(result, title);
        result += '"';
    }
    result += " />";
}

void HTMLRenderer::visitInlineHTML(cmark_node* node) { writeBalancedHTML(HTMLSanitizer::sanitize(literalOf(node))); }

// ---- Raw HTML balancing ----

void HTMLRenderer::openScope() { scopes_.push_back(openTags_.size()); }

void HTMLRenderer::closeInnermostTag() {
    result += "</";
    result += openTags_.back();
    result += '>';
    openTagPositions_[openTags_.back()].pop_back();
    openTags_.pop_back();
}

void HTMLRenderer::closeScope() {
    const std::size_t base = scopes_.empty() ? 0 : scopes_.back();
    while (openTags_.size() > base) closeInnermostTag();
    if (!scopes_.empty()) scopes_.pop_back();
}

void HTMLRenderer::closeOpenHTML() {
    while (!openTags_.empty()) closeInnermostTag();
}

void HTMLRenderer::writeBalancedHTML(std::string_view html) {
    const std::size_t base = scopes_.empty() ? 0 : scopes_.back();
    std::size_t pos = 0;
    while (pos < html.size()) {
        const std::size_t lt = html.find('<', pos);
        if (lt == std::string_view::npos) break;
        const std::size_t gt = html.find('>', lt);
        if (gt == std::string_view::npos) break;
        result.append(html.substr(pos, lt - pos));
        pos = gt + 1;
        if (lt + 1 < gt && html[lt + 1] == '/') {
            const auto open = openTagPositions_.find(std::string(html.substr(lt + 2, gt - lt - 2)));
            // The innermost open tag of that name; none in this scope: it closes nothing raw HTML
            // opened here and is dropped.
            if (open == openTagPositions_.end() || open->second.empty() || open->second.back() < base) continue;
            // Closes the matching tag and whatever was opened inside it and left open.
            const std::size_t t = open->second.back();
            while (openTags_.size() > t) closeInnermostTag();
            continue;
        }
        const std::string_view tag = html.substr(lt, gt + 1 - lt);
        result.append(tag);
        const std::size_t nameEnd = tag.find_first_of(" />", 1);
        const std::string_view name = tag.substr(1, nameEnd - 1);
        const bool selfClosing = tag.size() >= 2 && tag[tag.size() - 2] == '/';
        if (!selfClosing && !isVoidElement(name) && !name.empty()) {
            openTagPositions_[std::string(name)].push_back(openTags_.size());
            openTags_.emplace_back(name);
        }
    }
    result.append(html.substr(pos));
}

}  // namespace welmora
