#include "kit/markdown/search_snippet.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <cctype>
#include <vector>

namespace welmora::MarkdownText {

namespace {

constexpr std::string_view kEllipsis = "\u2026";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80; }

// A line without the marks that open it: indentation, quote marks, a heading's hashes, a list
// item's bullet or number and its task box, a table's pipes. A fence or a rule is no text.
std::string_view blockText(std::string_view line, bool& dropped) {
    dropped = false;
    auto skipSpaces = [&] {
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    };
    skipSpaces();
    while (!line.empty() && line.front() == '>') {
        line.remove_prefix(1);
        skipSpaces();
    }
    if (line.starts_with("```") || line.starts_with("~~~")) {
        dropped = true;
        return {};
    }
    // A thematic break or a frontmatter fence: three or more of one of - * _ and nothing else.
    if (line.size() >= 3 && (line.front() == '-' || line.front() == '*' || line.front() == '_')) {
        bool rule = true;
        for (char c : line) rule = rule && (c == line.front() || c == ' ' || c == '\t');
        if (rule) {
            dropped = true;
            return {};
        }
    }
    // A table's delimiter row: pipes, dashes and colons only.
    if (line.find('-') != std::string_view::npos && line.find('|') != std::string_view::npos &&
        line.find_first_not_of("|-: \t") == std::string_view::npos) {
        dropped = true;
        return {};
    }
    std::size_t hashes = 0;
    while (hashes < line.size() && line[hashes] == '#') ++hashes;
    if (hashes > 0 && hashes <= 6 && (hashes == line.size() || line[hashes] == ' ')) {
        line.remove_prefix(hashes);
        skipSpaces();
    }
    if (line.size() >= 2 && (line[0] == '-' || line[0] == '*' || line[0] == '+') && line[1] == ' ') {
        line.remove_prefix(2);
        skipSpaces();
    } else {
        std::size_t digits = 0;
        while (digits < line.size() && digits < 9 && std::isdigit(static_cast<unsigned char>(line[digits]))) ++digits;
        if (digits > 0 && digits + 1 < line.size() && (line[digits] == '.' || line[digits] == ')') && line[digits + 1] == ' ') {
            line.remove_prefix(digits + 2);
            skipSpaces();
        }
    }
    if (line.size() >= 3 && line[0] == '[' && (line[1] == ' ' || line[1] == 'x' || line[1] == 'X') && line[2] == ']') {
        line.remove_prefix(3);
        skipSpaces();
    }
    return line;
}

bool isLetter(char c) { return std::isalpha(static_cast<unsigned char>(c)); }

// The text of a TeX formula: its commands (\int, \frac, \,), braces and sub- and superscript
// marks go, each leaving a space; its letters, digits and symbols stay.
void mathText(std::string_view math, std::string& out) {
    for (std::size_t i = 0; i < math.size(); ++i) {
        const char c = math[i];
        if (c == '\\') {
            if (i + 1 < math.size() && isLetter(math[i + 1])) {
                while (i + 1 < math.size() && isLetter(math[i + 1])) ++i;
            } else if (i + 1 < math.size()) {
                // \, \; \! \{ \} and the like; a character beyond ASCII goes whole, so that no
                // piece of it is left.
                ++i;
                while (i + 1 < math.size() && (static_cast<unsigned char>(math[i + 1]) & 0xC0) == 0x80) ++i;
            }
            out += ' ';
        } else if (c == '{' || c == '}' || c == '^' || c == '_' || c == '&') {
            out += ' ';
        } else {
            out += c;
        }
    }
}

// Whether a piece of text reads as TeX: a command (a backslash and a letter or a spacing mark),
// a brace, or a sub- or superscript mark.
bool looksLikeTeX(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '{' || c == '}' || c == '^' || c == '_') return true;
        if (c == '\\' && i + 1 < text.size() && (isLetter(text[i + 1]) || text[i + 1] == ',' || text[i + 1] == ';')) return true;
    }
    return false;
}

// Where the formula a snippet starts inside ends: the index cuts its snippets anywhere, so one may
// begin in the middle of a formula ("…2}\,dx = \sqrt{\pi}$$ after"). That is so when the snippet
// begins with the ellipsis, the first math delimiter it holds closes a formula (a "$$" without
// a partner after it; a "$" with no space before it, no digit after it, and an even number of
// "$" after it on its line) and what comes before it reads as TeX. Answers the delimiter's offset and length.
std::optional<std::pair<std::size_t, std::size_t>> formulaCutAtStart(std::string_view snippet) {
    if (!snippet.starts_with(kEllipsis)) return std::nullopt;
    const std::size_t dollar = snippet.find('$', kEllipsis.size());
    if (dollar == std::string_view::npos) return std::nullopt;
    const std::string_view before = snippet.substr(kEllipsis.size(), dollar - kEllipsis.size());
    if (!looksLikeTeX(before)) return std::nullopt;
    const bool block = snippet.substr(dollar).starts_with("$$");
    if (block) {
        std::size_t partners = 0;
        for (std::size_t at = snippet.find("$$", dollar + 2); at != std::string_view::npos; at = snippet.find("$$", at + 2))
            ++partners;
        if (partners % 2 == 1) return std::nullopt;  // it opens one that closes later
        return std::pair{dollar, std::size_t{2}};
    }
    if (isSpace(snippet[dollar - 1])) return std::nullopt;
    if (dollar + 1 < snippet.size() && std::isdigit(static_cast<unsigned char>(snippet[dollar + 1]))) return std::nullopt;
    const std::size_t lineEnd = std::min(snippet.find('\n', dollar), snippet.size());
    const std::string_view after = snippet.substr(dollar + 1, lineEnd - dollar - 1);
    if (std::count(after.begin(), after.end(), '$') % 2 == 1) return std::nullopt;  // it opens one
    return std::pair{dollar, std::size_t{1}};
}

// Where a byte next stands in a text from a place on, for a scan that asks from places further
// and further on (or a byte or two back): the answer found is kept while it still lies ahead, and
// a question from further back looks at the bytes before the last one only, so that a run of
// openers without a closer (a snippet may hold thousands of "[" or "<") looks at each byte about
// once rather than once per opener.
class NextByte {
public:
    NextByte(std::string_view text, char byte) : text_(text), byte_(byte) {}

    std::size_t from(std::size_t at) {
        constexpr std::size_t npos = std::string_view::npos;
        if (at < askedFrom_) {
            const std::size_t before = text_.substr(0, std::min(askedFrom_, text_.size())).find(byte_, at);
            if (before != npos) found_ = before;
            askedFrom_ = at;
        } else if (found_ != npos && found_ < at) {
            found_ = text_.find(byte_, at);
            askedFrom_ = at;
        }
        return found_;
    }

private:
    std::string_view text_;
    char byte_;
    // The first place of the byte at or after `askedFrom_` (npos: none); before any question,
    // nothing is known.
    std::size_t askedFrom_ = std::string_view::npos;
    std::size_t found_ = std::string_view::npos;
};

// The text of a piece of inline Markdown, its marks removed. Answers whether it ends inside a
// display formula ("$$" not closed on its line), which then goes on over the next lines.
bool inlineText(std::string_view text, std::string& out) {
    std::size_t i = 0;
    NextByte closingBracket(text, ']');
    NextByte tagEnd(text, '>');
    auto at = [&](std::string_view s) { return text.substr(i).starts_with(s); };
    while (i < text.size()) {
        const char c = text[i];
        // [[target]], [[target|alias]], ![[embed]]: the alias, else the target.
        // A snippet may end inside one: what there is of it counts.
        if (at("![[") || at("[[")) {
            const std::size_t open = i + (c == '!' ? 3 : 2);
            const std::size_t close = std::min(text.find("]]", open), text.size());
            std::string_view inner = text.substr(open, close - open);
            const std::size_t bar = inner.find('|');
            inlineText(bar == std::string_view::npos ? inner : inner.substr(bar + 1), out);
            i = std::min(close + 2, text.size());
            continue;
        }
        // [^1] (a footnote) and [!note] (a callout): no text of their own.
        if (at("[^") || at("[!")) {
            const std::size_t close = closingBracket.from(i);
            if (close != std::string_view::npos) {
                i = close + 1;
                continue;
            }
        }
        // [text](address) and ![alt](address): the text. A snippet cut inside the address keeps
        // its closing ellipsis.
        if (c == '[' || at("![")) {
            const std::size_t open = i + (c == '!' ? 2 : 1);
            const std::size_t close = closingBracket.from(open);
            if (close != std::string_view::npos && close + 1 < text.size() && text[close + 1] == '(') {
                inlineText(text.substr(open, close - open), out);
                const std::size_t end = text.find(')', close + 2);
                if (end != std::string_view::npos) {
                    i = end + 1;
                } else {
                    if (text.ends_with(kEllipsis)) out += kEllipsis;
                    i = text.size();
                }
                continue;
            }
        }
        // An HTML tag.
        if (c == '<' && i + 1 < text.size() && (std::isalpha(static_cast<unsigned char>(text[i + 1])) || text[i + 1] == '/')) {
            const std::size_t close = tagEnd.from(i);
            if (close != std::string_view::npos) {
                out += ' ';
                i = close + 1;
                continue;
            }
        }
        // Math, as the reader's script finds it: $$…$$, and $…$ whose inner edges are not spaces
        // and whose closing "$" no digit follows (so "$5 and $10" stays). A snippet may end inside
        // a formula: one cut short after "$$", or after "$" and a command, is math to the end.
        if (c == '$') {
            const bool block = at("$$");
            const std::size_t open = i + (block ? 2 : 1);
            const std::size_t close = block ? text.find("$$", open) : text.find('$', open);
            bool math = false;
            if (close != std::string_view::npos && close > open) {
                math = block || (!isSpace(text[open]) && !isSpace(text[close - 1]) &&
                                 !(close + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[close + 1]))));
            } else if (close == std::string_view::npos) {
                math = block || (open < text.size() && text[open] == '\\');
            }
            if (math) {
                const std::size_t end = close == std::string_view::npos ? text.size() : close;
                out += ' ';
                mathText(text.substr(open, end - open), out);
                while (!out.empty() && out.back() == ' ') out.pop_back();
                if (close == std::string_view::npos) return block;
                i = close + (block ? 2 : 1);
                continue;
            }
        }
        // Emphasis, strong, highlight, strikethrough and code marks.
        if (at("**") || at("__") || at("~~") || at("==")) {
            i += 2;
            continue;
        }
        if (c == '*' || c == '`') {
            ++i;
            continue;
        }
        // "_" marks emphasis only at a word's edge: snake_case stays.
        if (c == '_') {
            const bool before = i > 0 && isWordChar(text[i - 1]);
            const bool after = i + 1 < text.size() && isWordChar(text[i + 1]);
            if (!(before && after)) {
                ++i;
                continue;
            }
        }
        // A table's cell borders.
        if (c == '|') {
            out += ' ';
            ++i;
            continue;
        }
        out += c;
        ++i;
    }
    return false;
}

}  // namespace

std::string snippetText(std::string_view snippet) {
    std::string joined;
    std::size_t start = 0;
    // A snippet that begins inside a formula: its ellipsis, then the formula's end, as math.
    if (const auto cut = formulaCutAtStart(snippet)) {
        joined += kEllipsis;
        joined += ' ';
        mathText(snippet.substr(kEllipsis.size(), cut->first - kEllipsis.size()), joined);
        joined += ' ';
        start = cut->first + cut->second;
    }
    // Inside a display formula that runs over lines ("$$" on a line of its own), its lines are
    // math up to its closing "$$".
    bool inDisplayMath = false;
    while (start <= snippet.size()) {
        std::size_t end = snippet.find('\n', start);
        if (end == std::string_view::npos) end = snippet.size();
        std::string_view raw = snippet.substr(start, end - start);
        start = end + 1;
        if (inDisplayMath) {
            const std::size_t close = raw.find("$$");
            mathText(raw.substr(0, close), joined);
            joined += ' ';
            if (close == std::string_view::npos) continue;
            inDisplayMath = false;
            raw.remove_prefix(close + 2);
        }
        bool dropped = false;
        std::string_view line = blockText(raw, dropped);
        if (!dropped) {
            inDisplayMath = inlineText(line, joined);
            joined += ' ';
        }
    }
    // One space for every run of white space, none at the ends.
    std::string out;
    out.reserve(joined.size());
    for (char c : joined) {
        if (isSpace(c)) {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += c;
        }
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

}  // namespace welmora::MarkdownText
