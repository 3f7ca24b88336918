#include "kit/markdown/footnotes.hpp"

#include "kit/markdown/block_stream.hpp"
#include "kit/markdown/html_escape.hpp"
#include "kit/markdown/html_renderer.hpp"
#include "kit/markdown/parser.hpp"
#include "kit/support/text.hpp"

#include <algorithm>
#include <iterator>
#include <cstring>
#include <optional>
#include <vector>

namespace welmora::FootnoteProcessor {
namespace {

// "[^id]: content" after any number of spaces; whether an indented line is code instead is
// for the block tracker to say.
std::optional<Definition> parseDefinition(std::string_view line) {
    std::size_t spaces = 0;
    while (spaces < line.size() && line[spaces] == ' ') ++spaces;
    std::string_view rest = line.substr(spaces);
    if (!text::startsWith(rest, "[^")) return std::nullopt;
    const std::size_t close = rest.find(']', 2);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view id = rest.substr(2, close - 2);
    if (id.empty() || id.find(' ') != std::string_view::npos) return std::nullopt;
    if (close + 1 >= rest.size() || rest[close + 1] != ':') return std::nullopt;
    return Definition{std::string(id), text::trim(rest.substr(close + 2))};
}

bool isBlank(std::string_view s) { return s.find_first_not_of(" \t\r") == std::string_view::npos; }

std::size_t runOf(std::string_view s, char c) {
    std::size_t n = 0;
    while (n < s.size() && s[n] == c) ++n;
    return n;
}

// Leading blanks from `offset` on: the column of the first other character (a tab advances to
// the next multiple of four) and its offset.
struct Indent {
    std::size_t column = 0;
    std::size_t offset = 0;
};

Indent indentOf(std::string_view line, std::size_t offset = 0, std::size_t column = 0) {
    while (offset < line.size() && (line[offset] == ' ' || line[offset] == '\t')) {
        column = line[offset] == '\t' ? column + 4 - column % 4 : column + 1;
        ++offset;
    }
    return {column, offset};
}

// The line without its first `columns` columns of indentation (a tab that reaches past them
// leaves the rest of its width as spaces).
std::string withoutIndent(std::string_view line, std::size_t columns) {
    std::size_t column = 0;
    std::size_t offset = 0;
    while (offset < line.size() && column < columns && (line[offset] == ' ' || line[offset] == '\t')) {
        const std::size_t next = line[offset] == '\t' ? column + 4 - column % 4 : column + 1;
        if (next > columns) return std::string(next - columns, ' ') + std::string(line.substr(offset + 1));
        column = next;
        ++offset;
    }
    return std::string(line.substr(offset));
}

struct FenceMark {
    char marker;
    std::size_t length;
};

// Three or more backquotes or tildes; the info string after backquotes holds no backquote (else
// the line is an inline code span).
std::optional<FenceMark> openingFence(std::string_view rest) {
    if (rest.empty() || (rest[0] != '`' && rest[0] != '~')) return std::nullopt;
    const std::size_t length = runOf(rest, rest[0]);
    if (length < 3) return std::nullopt;
    if (rest[0] == '`' && rest.find('`', length) != std::string_view::npos) return std::nullopt;
    return FenceMark{rest[0], length};
}

// Three or more "*", "-" or "_", the same each time, with nothing but blanks between. `failedAt`
// receives the offset (in `rest`) of the character that rules the line out: a scan from a later
// start up to there meets the same characters and fails at the same place.
bool isThematicBreak(std::string_view rest, std::size_t* failedAt = nullptr) {
    if (rest.empty() || (rest[0] != '*' && rest[0] != '-' && rest[0] != '_')) return false;
    std::size_t count = 0;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == rest[0]) {
            ++count;
        } else if (rest[i] != ' ' && rest[i] != '\t' && rest[i] != '\r') {
            if (failedAt != nullptr) *failedAt = i;
            return false;
        }
    }
    return count >= 3;
}

bool isATXHeading(std::string_view rest) {
    const std::size_t n = runOf(rest, '#');
    return n >= 1 && n <= 6 && isBlank(rest.substr(n, 1));
}

struct ListMarker {
    std::size_t width;       // "-" is one wide, "12." three
    bool mayInterrupt;       // may begin while a paragraph is open: a bullet or "1", with content
};

// "-", "+" or "*", or one to nine digits and "." or ")", followed by a blank or the line's end.
std::optional<ListMarker> listMarker(std::string_view rest) {
    std::size_t width = 0;
    bool startsAtOne = true;
    if (!rest.empty() && (rest[0] == '-' || rest[0] == '+' || rest[0] == '*')) {
        width = 1;
    } else {
        const std::size_t digits = std::min(rest.find_first_not_of("0123456789"), rest.size());
        if (digits < 1 || digits > 9 || digits == rest.size() || (rest[digits] != '.' && rest[digits] != ')')) {
            return std::nullopt;
        }
        startsAtOne = rest.substr(0, digits).find_first_not_of('0') == digits - 1 && rest[digits - 1] == '1';
        width = digits + 1;
    }
    if (width < rest.size() && rest[width] != ' ' && rest[width] != '\t' && rest[width] != '\r') return std::nullopt;
    return ListMarker{width, startsAtOne && !isBlank(rest.substr(width))};
}

// A setext heading's underline: "=" or "-" only, any number of them.
bool isSetextUnderline(std::string_view rest) {
    if (rest.empty() || (rest[0] != '=' && rest[0] != '-')) return false;
    return isBlank(rest.substr(runOf(rest, rest[0])));
}

// Follows the body's block structure line by line, just far enough to tell which lines are code:
// the content columns of the open list items, the open code fence, and whether the last line left
// a paragraph open (an indented line then continues it instead of starting code). Fences follow
// the CommonMark rules: a closing fence uses the opening's character, is at least as long, has
// nothing but blanks after it, and, like the opening one, is indented at most three columns past
// its list item's content column. Block quotes are followed only as far as whether their last
// line leaves a paragraph open.
class CodeTracker {
public:
    // Whether a line that would otherwise continue a paragraph of an enclosing quote or item
    // lazily begins a block instead. Any list item may: it does not interrupt the paragraph, whose
    // container it closes.
    static bool startsBlock(std::string_view rest) {
        return isThematicBreak(rest) || isATXHeading(rest) || openingFence(rest) || rest[0] == '>' || listMarker(rest);
    }

    // Whether a definition line here would be code. The state stays as it is: a line taken out as
    // a definition is no part of the body that is parsed.
    bool isCode(std::string_view line) const {
        const Indent indent = indentOf(line);
        if (fence_ && indent.column >= fence_->container) return true;
        if (paragraph_) return false;
        const std::size_t open = openItemsAt(indent.column);
        return indent.column >= (open == 0 ? 0 : items_[open - 1]) + 4;
    }

    // Takes in a line that stays in the body.
    void add(std::string_view line) {
        if (isBlank(line)) {
            paragraph_ = false;
            // An item can begin with one blank line at most: an empty item ends at a blank line.
            if (emptyItem_) items_.pop_back();
            emptyItem_ = false;
            return;
        }
        emptyItem_ = false;
        const Indent indent = indentOf(line);
        if (fence_) {
            if (indent.column >= fence_->container) {
                const std::string_view rest = line.substr(indent.offset);
                const std::size_t run = runOf(rest, fence_->marker);
                if (indent.column - fence_->container <= 3 && run >= fence_->length && isBlank(rest.substr(run))) fence_.reset();
                return;
            }
            fence_.reset();  // the line ends the list item that held the fence
        }
        const std::string_view rest = line.substr(indent.offset);
        const std::size_t open = openItemsAt(indent.column);
        const std::size_t container = open == 0 ? 0 : items_[open - 1];
        if (indent.column >= container + 4) {
            // Continues an open paragraph (lazily, if it is less indented than its item), or is
            // indented code that closes the items indented deeper.
            if (!paragraph_) items_.resize(open);
            return;
        }
        if (paragraph_ && (quoted_ ? rest[0] != '>' : open < items_.size())) {
            // The line leaves the paragraph's quote or item: it continues the paragraph lazily
            // unless it begins a block, which closes them.
            if (!startsBlock(rest)) return;
            paragraph_ = false;
        }
        items_.resize(open);
        addBlocks(line, indent);
    }

private:
    struct Fence {
        char marker;
        std::size_t length;
        std::size_t container;  // content column of the list item the fence is in, 0 outside lists
    };

    // How many of the open list items a line indented to `column` stays in.
    std::size_t openItemsAt(std::size_t column) const {
        return static_cast<std::size_t>(std::upper_bound(items_.begin(), items_.end(), column) - items_.begin());
    }

    // The blocks a line begins at `indent` (nested list items may share a line with their item).
    void addBlocks(std::string_view line, Indent indent) {
        // Where a failed thematic-break scan stopped: starts before it fail there too, so a line of
        // many list markers is scanned once, not once per marker.
        std::size_t noBreakBefore = 0;
        while (true) {
            const std::string_view rest = line.substr(indent.offset);
            if (isBlank(rest)) {
                paragraph_ = false;
                return;
            }
            if (rest[0] == '>') {
                addQuoteLine(line, indent.offset);
                return;
            }
            quoted_ = false;
            bool thematicBreak = false;
            if (indent.offset >= noBreakBefore) {
                std::size_t failedAt = 0;
                thematicBreak = isThematicBreak(rest, &failedAt);
                noBreakBefore = indent.offset + failedAt;
            }
            if (thematicBreak || isATXHeading(rest) || (paragraph_ && isSetextUnderline(rest))) {
                paragraph_ = false;
                return;
            }
            if (const std::optional<FenceMark> fence = openingFence(rest)) {
                fence_ = Fence{fence->marker, fence->length, items_.empty() ? 0 : items_.back()};
                paragraph_ = false;
                return;
            }
            const std::optional<ListMarker> marker = listMarker(rest);
            if (!marker || (paragraph_ && !marker->mayInterrupt)) {
                paragraph_ = true;
                return;
            }
            const std::size_t markerEnd = indent.column + marker->width;
            const Indent content = indentOf(line, indent.offset + marker->width, markerEnd);
            paragraph_ = false;
            if (isBlank(line.substr(content.offset))) {
                // An empty item: its content would start one column after the marker.
                items_.push_back(markerEnd + 1);
                emptyItem_ = true;
                return;
            }
            if (content.column - markerEnd > 4) {
                // The item begins with indented code one column after the marker.
                items_.push_back(markerEnd + 1);
                return;
            }
            items_.push_back(content.column);
            indent = content;
        }
    }

    // A block quote line (markers "> > " stripped): whether it leaves a paragraph open.
    void addQuoteLine(std::string_view line, std::size_t offset) {
        const bool continuing = paragraph_ && quoted_;
        while (offset < line.size() && line[offset] == '>') {
            ++offset;
            if (offset < line.size() && line[offset] == ' ') ++offset;
            const Indent next = indentOf(line, offset);
            if (next.column < 4 && next.offset < line.size() && line[next.offset] == '>') offset = next.offset;
        }
        const Indent content = indentOf(line, offset);
        const std::string_view rest = line.substr(content.offset);
        if (isBlank(rest)) {
            paragraph_ = false;
        } else if (content.column >= 4) {
            paragraph_ = continuing;  // indented code in the quote, unless it continues a paragraph
        } else if (isThematicBreak(rest) || isATXHeading(rest) || openingFence(rest) || (continuing && isSetextUnderline(rest))) {
            paragraph_ = false;
        } else {
            paragraph_ = true;
        }
        quoted_ = paragraph_;
    }

    std::vector<std::size_t> items_;  // content columns, outermost first (strictly increasing)
    std::optional<Fence> fence_;
    bool paragraph_ = false;
    bool quoted_ = false;                // the open paragraph is in a block quote
    bool emptyItem_ = false;             // the last line opened the innermost item and left it empty
};

// A definition's content, rendered alone, with no links resolved and no footnote numbering, and
// its back link: a content of one paragraph is written inline, stripped of the paragraph; any
// other keeps its blocks, the back link going inside its last paragraph (after the last block
// when that is no paragraph), so every element opened is closed.
std::string renderItem(std::string_view content, std::string_view backLink, std::vector<std::string>* tags) {
    MarkdownDocument document = MarkdownParser::parse(content);
    HTMLRenderer::RenderResult rendered = HTMLRenderer::render(document.root());
    if (tags) tags->insert(tags->end(), rendered.tags.begin(), rendered.tags.end());
    std::string html = text::trimWhitespace(rendered.html);
    cmark_node* first = document.root() ? cmark_node_first_child(document.root()) : nullptr;
    const bool oneParagraph = first != nullptr && cmark_node_next(first) == nullptr &&
                              cmark_node_get_type(first) == CMARK_NODE_PARAGRAPH;
    constexpr std::string_view kClose = "</p>";
    if (oneParagraph && html.size() >= 7 && text::startsWith(html, "<p>") && html.find(kClose) == html.size() - kClose.size()) {
        return html.substr(3, html.size() - 7) + " " + std::string(backLink);
    }
    if (text::endsWith(html, kClose)) {
        html.insert(html.size() - kClose.size(), " " + std::string(backLink));
        return html;
    }
    return html + " " + std::string(backLink);
}

}  // namespace

Extraction extract(std::string body) {
    Extraction out;
    // A definition line holds "[^"; without one every line stays and the body is the text.
    if (body.find("[^") == std::string::npos) {
        out.body = std::move(body);
        return out;
    }
    // Kept lines move down in place: `kept` (where the next one is written) never passes the
    // start of the line being read, so each line is read before anything is written over it.
    CodeTracker blocks;
    bool firstKept = true;
    std::size_t kept = 0;
    auto keep = [&](std::string_view line) {
        blocks.add(line);
        if (!firstKept) body[kept++] = '\n';
        if (line.data() != body.data() + kept) std::memmove(body.data() + kept, line.data(), line.size());
        kept += line.size();
        firstKept = false;
    };

    // The definition the lines that follow may continue: lines indented four columns past its own
    // (after blank lines too), and, while its text ends in a paragraph, lazy lines that begin no
    // other block. Blank lines after it wait until the next line tells whether it goes on.
    struct OpenDefinition {
        std::size_t index;   // in out.definitions
        std::size_t column;  // where its line begins
        bool paragraph;      // its text ends in a paragraph that a lazy line may continue
    };
    std::optional<OpenDefinition> open;
    std::vector<std::string_view> blanks;
    auto append = [&](std::string_view text, std::size_t breaks) {
        std::string& content = out.definitions[open->index].content;
        if (!content.empty()) content.append(breaks, '\n');
        content += text;
    };

    // The lines taken out, as read (reading never falls behind writing, so the offsets are the
    // text's own): the last run grows while taken lines follow one another.
    auto taken = [&](std::size_t from, std::size_t to) {
        if (!out.removed.empty() && out.removed.back().second == from)
            out.removed.back().second = to;
        else
            out.removed.emplace_back(from, to);
    };
    std::size_t start = 0;
    std::size_t blanksStart = 0;  // where the waiting blank lines begin
    while (true) {
        const std::size_t end = body.find('\n', start);
        const std::size_t next = end == std::string::npos ? body.size() : end + 1;
        const std::string_view line =
            std::string_view(body).substr(start, end == std::string::npos ? std::string_view::npos : end - start);
        const std::optional<Definition> definition = parseDefinition(line);
        bool consumed = false;
        if (open) {
            const Indent indent = indentOf(line);
            const std::string_view rest = line.substr(indent.offset);
            if (isBlank(line)) {
                if (blanks.empty()) blanksStart = start;
                blanks.push_back(line);
                open->paragraph = false;
                consumed = true;
            } else if (indent.column >= open->column + 4) {
                append(withoutIndent(line, open->column + 4), blanks.empty() ? 1 : 2);
                if (!blanks.empty()) taken(blanksStart, start);
                taken(start, next);
                blanks.clear();
                open->paragraph = true;
                consumed = true;
            } else if (open->paragraph && !definition && !CodeTracker::startsBlock(rest) && !isSetextUnderline(rest)) {
                append(line, 1);
                taken(start, next);
                consumed = true;
            } else {
                open.reset();
                for (std::string_view blank : blanks) keep(blank);
                blanks.clear();
            }
        }
        if (!consumed) {
            if (definition && !blocks.isCode(line)) {
                open = OpenDefinition{out.definitions.size(), indentOf(line).column, !definition->content.empty()};
                out.definitions.push_back(std::move(*definition));
                taken(start, next);
            } else {
                keep(line);
            }
        }
        if (end == std::string::npos) break;
        start = next;
    }
    for (std::string_view blank : blanks) keep(blank);
    body.resize(kept);
    out.body = std::move(body);
    return out;
}

Numbering numbering(const std::vector<Definition>& definitions) {
    Numbering out;
    int position = 0;
    for (const Definition& d : definitions) out.emplace(d.id, ++position);
    return out;
}

std::string renderSection(const std::vector<Definition>& definitions, const Numbering& numbering,
                          const std::set<std::string>& referenced, std::vector<std::string>* tags) {
    std::string out;
    int position = 0;
    // A footnote defined twice is listed once, with its first definition: its number is that
    // definition's, and the page holds one element with its id.
    std::set<std::string_view> listed;
    for (const Definition& d : definitions) {
        if (referenced.count(d.id) == 0 || !listed.insert(d.id).second) continue;
        if (out.empty()) out = "<section class=\"footnotes\">\n<hr />\n<ol>\n";
        const std::string id = HTML::escapeAttribute(d.id);
        out += "<li id=\"fn-";
        out += id;
        out += '"';
        // The item shows the number its references show, also where an earlier definition is
        // unreferenced or repeated and the list position would differ.
        ++position;
        const auto number = numbering.find(d.id);
        if (number != numbering.end() && number->second != position) {
            out += " value=\"";
            out += std::to_string(number->second);
            out += '"';
        }
        out += '>';
        out += renderItem(d.content, "<a href=\"#fnref-" + id + "\" class=\"footnote-backref\">\u21A9</a>", tags);
        out += "</li>\n";
    }
    if (!out.empty()) out += "</ol>\n</section>\n";
    return out;
}

std::vector<std::string> sectionTags(const std::vector<Definition>& definitions, const std::set<std::string>& referenced) {
    std::vector<std::string> tags;
    std::set<std::string_view> listed;
    for (const Definition& d : definitions) {
        if (referenced.count(d.id) == 0 || !listed.insert(d.id).second) continue;
        // An item is its definition rendered alone (renderItem).
        HTMLRenderer::ChipWalk chips(nullptr);
        MarkdownParser::forEachBlock(d.content, chips);
        std::vector<std::string> found = chips.finish().tags;
        tags.insert(tags.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
    return tags;
}

}  // namespace welmora::FootnoteProcessor
