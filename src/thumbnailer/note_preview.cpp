#include "thumbnailer/note_preview.hpp"

#include "kit/markdown/frontmatter.hpp"
#include "kit/markdown/node_literal.hpp"
#include "kit/markdown/parser.hpp"
#include "kit/markdown/wikilink.hpp"
#include "kit/support/error.hpp"
#include "kit/support/files.hpp"
#include "kit/support/text.hpp"

namespace welmora::NotePreview {

namespace {

constexpr char32_t kReplacement = U'\uFFFD';

// Where an incomplete UTF-8 sequence at the end of `s` starts, or s.size() when there is none.
std::size_t completeLength(std::string_view s) {
    for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
        const auto c = static_cast<unsigned char>(s[s.size() - back]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return need > back ? s.size() - back : s.size();
    }
    return s.size();
}

// `s` cut to at most `limit` bytes, at a code point boundary.
std::string_view cutAt(std::string_view s, std::size_t limit) {
    if (s.size() <= limit) return s;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

// Runs of white space made one space, and none at either end: a preview line is one line. The
// other control characters, which a YAML escape ("\x07") or a character reference ("&#7;") can
// bring back after the bytes were cleaned, are shown as U+FFFD like those of the bytes.
std::string oneLine(std::string_view s) {
    std::string out;
    bool space = false;
    for (std::size_t i = 0; i < s.size();) {
        const char32_t c = text::decodeUTF8(s, i);
        if (text::isWhitespace(c)) {
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        text::appendUTF8(out, isControl(c) ? kReplacement : c);
    }
    return out;
}

// A text run as a reader sees it: each wikilink as its display text.
void appendText(std::string& out, std::string_view literal) {
    if (literal.find("[[") == std::string_view::npos) {
        out += literal;
        return;
    }
    for (const InlineToken& token : WikilinkScanner::scan(literal)) {
        if (const auto* piece = std::get_if<std::string>(&token)) {
            out += *piece;
        } else {
            out += std::get<Wikilink>(token).displayText();
        }
    }
}

bool isBlockWithText(cmark_node_type type) {
    return type == CMARK_NODE_PARAGRAPH || type == CMARK_NODE_HEADING;
}

// Collects the body's lines from the parsed window: one line per paragraph, heading, table row
// and hard-broken line, and the lines of code blocks. Raw HTML and Markdown punctuation are
// left out. Walks with cmark's iterator, so deep nesting costs no stack.
class LineCollector {
public:
    explicit LineCollector(cmark_node* skipped) : skipped_(skipped) {}

    std::vector<std::string> collect(cmark_node* root) {
        cmark_iter* iter = cmark_iter_new(root);
        for (cmark_event_type ev; lines_.size() < kShownLines && (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
            cmark_node* node = cmark_iter_get_node(iter);
            if (node == skipped_ && ev == CMARK_EVENT_ENTER) {
                cmark_iter_reset(iter, node, CMARK_EVENT_EXIT);
                continue;
            }
            visit(node, ev == CMARK_EVENT_ENTER);
        }
        cmark_iter_free(iter);
        flush();
        if (lines_.size() > kShownLines) lines_.resize(kShownLines);
        return std::move(lines_);
    }

private:
    void visit(cmark_node* node, bool entering) {
        const cmark_node_type type = cmark_node_get_type(node);
        if (isBlockWithText(type) || MarkdownParser::isTableRow(node)) {
            flush();
            return;
        }
        if (MarkdownParser::isTableCell(node)) {
            if (!entering) current_ += ' ';
            return;
        }
        switch (type) {
            case CMARK_NODE_TEXT: appendText(current_, MarkdownNode::literal(node)); break;
            case CMARK_NODE_CODE: current_ += MarkdownNode::literal(node); break;
            case CMARK_NODE_SOFTBREAK: current_ += ' '; break;
            case CMARK_NODE_LINEBREAK: flush(); break;
            case CMARK_NODE_CODE_BLOCK:
                flush();
                for (std::string_view line : text::splitLines(MarkdownNode::literal(node))) {
                    current_ = line;
                    flush();
                }
                break;
            default: break;  // raw HTML, thematic breaks, containers
        }
    }

    void flush() {
        current_.resize(cutAt(current_, kShownBytes * 4).size());
        std::string line = oneLine(current_);
        current_.clear();
        if (!line.empty()) lines_.emplace_back(cutAt(line, kShownBytes));
    }

    cmark_node* skipped_;
    std::string current_;
    std::vector<std::string> lines_;
};

// The plain text of a heading's inline content, without marks.
std::string headingText(cmark_node* heading) {
    std::string out;
    cmark_iter* iter = cmark_iter_new(heading);
    for (cmark_event_type ev; (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
        cmark_node* node = cmark_iter_get_node(iter);
        switch (cmark_node_get_type(node)) {
            case CMARK_NODE_TEXT: appendText(out, MarkdownNode::literal(node)); break;
            case CMARK_NODE_CODE: out += MarkdownNode::literal(node); break;
            case CMARK_NODE_SOFTBREAK:
            case CMARK_NODE_LINEBREAK: out += ' '; break;
            default: break;
        }
    }
    cmark_iter_free(iter);
    return oneLine(out);
}

// The body's opening lines, each cut to kLineBytes: what the preview parses.
std::string bodyWindow(std::string_view body) {
    std::string window;
    std::size_t start = 0;
    for (std::size_t n = 0; n < kBodyLines && start < body.size(); ++n) {
        std::size_t end = body.find('\n', start);
        if (end == std::string_view::npos) end = body.size();
        window += cutAt(body.substr(start, end - start), kLineBytes);
        window += '\n';
        start = end + 1;
    }
    return window;
}

}  // namespace

std::string readPrefix(const std::filesystem::path& path, std::size_t limit) { return files::readFilePrefix(path, limit); }

std::string cleanText(std::string_view bytes, bool truncated) {
    if (truncated) bytes = bytes.substr(0, completeLength(bytes));
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const char32_t c = text::decodeUTF8(bytes, i);
        if (c == '\r') {
            if (i < bytes.size() && bytes[i] == '\n') ++i;
            out += '\n';
        } else if (c == '\n' || c == '\t') {
            out += static_cast<char>(c);
        } else if (isControl(c)) {
            text::appendUTF8(out, kReplacement);
        } else {
            text::appendUTF8(out, c);
        }
    }
    return out;
}

Preview make(std::string_view text, std::string_view fileName) {
    Frontmatter::Parsed parsed = Frontmatter::parse(text);
    const MarkdownDocument document = MarkdownParser::parse(bodyWindow(parsed.body));

    Preview preview;
    cmark_node* titleHeading = nullptr;
    if (parsed.frontmatter) preview.title = oneLine(parsed.frontmatter->title().value_or(""));
    if (preview.title.empty() && document) {
        for (cmark_node* node = cmark_node_first_child(document.root()); node; node = cmark_node_next(node)) {
            if (cmark_node_get_type(node) != CMARK_NODE_HEADING) continue;
            preview.title = headingText(node);
            if (preview.title.empty()) continue;
            titleHeading = node;
            break;
        }
    }
    if (preview.title.empty()) {
        const std::filesystem::path name(fileName);
        preview.title = oneLine(cleanText(name.has_stem() ? name.stem().string() : name.string()));
    }
    preview.title = std::string(cutAt(preview.title, kShownBytes));
    if (document) preview.lines = LineCollector(titleHeading).collect(document.root());
    return preview;
}

}  // namespace welmora::NotePreview
