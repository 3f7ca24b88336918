#include "kit/markdown/sanitizer.hpp"

#include "kit/markdown/html_escape.hpp"
#include "kit/support/hex.hpp"
#include "kit/support/text.hpp"
#include "kit/support/url.hpp"

#include <cmark-gfm.h>
#include <cmark-gfm/houdini.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace welmora::HTMLSanitizer {
namespace {

// The constant tables. Plain sorted arrays: built at compile time, read-only, thread-safe.
constexpr std::array<std::string_view, 49> allowedTags = {
    "a",      "abbr",  "b",    "blockquote", "br",    "caption", "code",  "dd",     "del",
    "details", "dl",   "dt",   "em",         "figcaption", "figure", "h1", "h2",    "h3",
    "h4",     "h5",    "h6",   "hr",         "i",     "img",     "ins",   "kbd",    "li",
    "mark",   "ol",    "p",    "pre",        "s",     "samp",    "small", "span",   "strong",
    "sub",    "summary", "sup", "table",     "tbody", "td",      "tfoot", "th",     "thead",
    "tr",     "u",     "ul",   "var"};

constexpr std::array<std::string_view, 2> globalAttributes = {"title", "class"};

struct TagAttributes {
    std::string_view tag;
    std::array<std::string_view, 4> names;
};
constexpr std::array<TagAttributes, 6> tagAttributes = {{
    {"a", {"href"}},
    {"img", {"src", "alt", "width", "height"}},
    {"td", {"colspan", "rowspan", "align"}},
    {"th", {"colspan", "rowspan", "align", "scope"}},
    {"details", {"open"}},
    {"ol", {"start"}},
}};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view s) {
    return std::find(table.begin(), table.end(), s) != table.end();
}

bool isAllowedTag(std::string_view name) { return contains(allowedTags, name); }

bool isAllowedAttribute(std::string_view tag, std::string_view attribute) {
    if (contains(globalAttributes, attribute)) return true;
    for (const auto& entry : tagAttributes) {
        if (entry.tag == tag) return !attribute.empty() && contains(entry.names, attribute);
    }
    return false;
}

constexpr std::size_t npos = std::string_view::npos;

// Byte-level scanning of the fragment. Delimiters are ASCII; white space is Unicode White_Space,
// decoded only where a byte is not ASCII.
class Scanner {
public:
    explicit Scanner(std::string_view s) : s_(s) {}

    std::size_t size() const { return s_.size(); }
    std::string_view text() const { return s_; }

    // Byte length of the white-space code point at i, or 0.
    std::size_t whitespaceAt(std::size_t i) const {
        auto c = static_cast<unsigned char>(s_[i]);
        if (c < 0x80) return (c == ' ' || (c >= 0x09 && c <= 0x0D)) ? 1 : 0;
        std::size_t pos = i;
        char32_t cp = text::decodeUTF8(s_, pos);
        return text::isWhitespace(cp) ? pos - i : 0;
    }

    std::size_t skipWhitespace(std::size_t i) const {
        while (i < s_.size()) {
            std::size_t w = whitespaceAt(i);
            if (w == 0) break;
            i += w;
        }
        return i;
    }

    // Advances over one code point.
    std::size_t nextCodePoint(std::size_t i) const {
        if (static_cast<unsigned char>(s_[i]) < 0x80) return i + 1;
        std::size_t pos = i;
        text::decodeUTF8(s_, pos);
        return pos;
    }

    // End of the tag name that starts at i: letters and digits of any script (with the marks
    // that combine with them). Returns i when the name is empty.
    std::size_t nameEnd(std::size_t i) const {
        std::size_t k = i;
        while (k < s_.size()) {
            auto c = static_cast<unsigned char>(s_[k]);
            if (c < 0x80) {
                if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) break;
                ++k;
                continue;
            }
            std::size_t pos = k;
            char32_t cp = text::decodeUTF8(s_, pos);
            bool ok = (k == i) ? (text::isLetter(cp) || text::isNumber(cp)) : text::isAlphanumeric(cp);
            if (!ok) break;
            k = pos;
        }
        return k;
    }

    // One pass of the attribute loop, starting at byte j.
    struct Pass {
        enum Kind { end, fail, slash, attribute } kind = fail;
        std::size_t next = 0;  // for `end`: the index after ">"
        std::size_t nameBegin = 0, nameEnd = 0;
        bool hasValue = false;
        std::size_t valueBegin = 0, valueEnd = 0;
    };

    Pass step(std::size_t j) const {
        Pass p;
        const std::size_t n = s_.size();
        j = skipWhitespace(j);
        if (j >= n) return p;
        if (s_[j] == '>') {
            p.kind = Pass::end;
            p.next = j + 1;
            return p;
        }
        if (s_[j] == '/') {
            p.kind = Pass::slash;
            p.next = j + 1;
            return p;
        }
        std::size_t k = j;
        while (k < n && s_[k] != '=' && s_[k] != '>' && s_[k] != '/' && whitespaceAt(k) == 0) k = nextCodePoint(k);
        if (k == j) return p;  // "=" where a name should be
        p.kind = Pass::attribute;
        p.nameBegin = j;
        p.nameEnd = k;
        std::size_t m = skipWhitespace(k);
        if (m >= n || s_[m] != '=') {
            p.next = m;
            return p;
        }
        std::size_t v = skipWhitespace(m + 1);
        if (v >= n) {
            p.kind = Pass::fail;
            return p;
        }
        p.hasValue = true;
        if (s_[v] == '"' || s_[v] == '\'') {
            std::size_t close = s_.find(s_[v], v + 1);
            if (close == npos) {
                p.kind = Pass::fail;
                return p;
            }
            p.valueBegin = v + 1;
            p.valueEnd = close;
            p.next = close + 1;
            return p;
        }
        std::size_t e = v;
        while (e < n && s_[e] != '>' && whitespaceAt(e) == 0) e = nextCodePoint(e);
        p.valueBegin = v;
        p.valueEnd = e;
        p.next = e;
        return p;
    }

    // Where the tag name starts and whether the tag is closing; npos when no tag can start at lt.
    std::size_t nameStart(std::size_t lt, bool& closing) const {
        closing = false;
        std::size_t i = lt + 1;
        if (i >= s_.size()) return npos;
        if (s_[i] == '/') {
            closing = true;
            ++i;
        }
        return i;
    }

    // The whole parse from the "<" at lt, building the tag. Without `attributes` only the name,
    // the flags and the raw text are kept (all that a disallowed tag needs).
    std::optional<std::pair<Tag, std::size_t>> parse(std::size_t lt, bool attributes = true) const {
        bool closing = false;
        std::size_t start = nameStart(lt, closing);
        if (start == npos) return std::nullopt;
        std::size_t end = nameEnd(start);
        if (end == start || end >= s_.size()) return std::nullopt;
        Tag tag;
        tag.name = text::lowercase(s_.substr(start, end - start));
        tag.isClosing = closing;
        std::size_t j = end;
        for (;;) {
            Pass p = step(j);
            switch (p.kind) {
            case Pass::fail:
                return std::nullopt;
            case Pass::end:
                tag.raw = std::string(s_.substr(lt, p.next - lt));
                return std::make_pair(std::move(tag), p.next);
            case Pass::slash:
                tag.selfClosing = true;
                break;
            case Pass::attribute: {
                if (!attributes) break;
                std::optional<std::string> value;
                if (p.hasValue) value = std::string(s_.substr(p.valueBegin, p.valueEnd - p.valueBegin));
                tag.attributes.emplace_back(text::lowercase(s_.substr(p.nameBegin, p.nameEnd - p.nameBegin)),
                                            std::move(value));
                break;
            }
            }
            j = p.next;
        }
    }

private:
    std::string_view s_;
};

// Decides quickly, for every "<" of one fragment, whether a tag starts there. The attribute loop
// is deterministic from each pass position, so outcomes are remembered per position: many "<"
// whose tags never close cost linear time in all, not quadratic.
class TagFinder {
public:
    explicit TagFinder(const Scanner& scanner) : scanner_(scanner), lastGT_(scanner.text().rfind('>')) {}

    std::optional<std::pair<Tag, std::size_t>> find(std::size_t lt) {
        if (lastGT_ == npos || lastGT_ < lt) return std::nullopt;  // no ">" can end it
        bool closing = false;
        std::size_t start = scanner_.nameStart(lt, closing);
        if (start == npos) return std::nullopt;
        std::size_t end = scanner_.nameEnd(start);
        if (end == start || end >= scanner_.size()) return std::nullopt;
        if (!closes(end)) return std::nullopt;
        bool allowed = isAllowedTag(text::lowercase(scanner_.text().substr(start, end - start)));
        return scanner_.parse(lt, allowed);
    }

private:
    static constexpr std::uint32_t unknown = 0, failed = 1, succeeded = 2;

    bool closes(std::size_t from) {
        if (outcome_.empty()) outcome_.assign(scanner_.size() + 1, unknown);
        path_.clear();
        std::uint32_t result = failed;
        std::size_t j = from;
        for (;;) {
            if (outcome_[j] != unknown) {
                result = outcome_[j];
                break;
            }
            path_.push_back(j);
            auto p = scanner_.step(j);
            if (p.kind == Scanner::Pass::end) {
                result = succeeded;
                break;
            }
            if (p.kind == Scanner::Pass::fail) break;
            j = p.next;  // always past j: every pass consumes at least one character
        }
        for (std::size_t k : path_) outcome_[k] = result;
        return result == succeeded;
    }

    const Scanner& scanner_;
    std::size_t lastGT_;
    std::vector<std::uint32_t> outcome_;
    std::vector<std::size_t> path_;
};

// The allowed elements that never have content; a "/" before their ">" is kept as " />".
bool isVoidElement(std::string_view name) { return name == "br" || name == "hr" || name == "img"; }

// An attribute value with its character references decoded as a browser decodes them (every
// named and numeric reference ended by ";"), by the parser library's own decoder.
std::string decodeCharacterReferences(std::string_view value) {
    if (value.find('&') == npos || value.size() > static_cast<std::size_t>(INT32_MAX)) return std::string(value);
    cmark_strbuf buffer;
    cmark_strbuf_init(cmark_get_default_mem_allocator(), &buffer, 0);
    std::string decoded(value);
    if (houdini_unescape_html(&buffer, reinterpret_cast<const std::uint8_t*>(value.data()),
                              static_cast<bufsize_t>(value.size())) != 0)
        decoded.assign(reinterpret_cast<const char*>(buffer.ptr), static_cast<std::size_t>(buffer.size));
    cmark_strbuf_free(&buffer);
    return decoded;
}

void render(const Tag& tag, std::string& out) {
    if (!isAllowedTag(tag.name)) {
        out += HTML::escape(tag.raw);
        return;
    }
    if (tag.isClosing) {
        out += "</";
        out += tag.name;
        out += '>';
        return;
    }
    out += '<';
    out += tag.name;
    for (const auto& [name, value] : tag.attributes) {
        if (!isAllowedAttribute(tag.name, name)) continue;
        if (name.size() >= 2 && name[0] == 'o' && name[1] == 'n') continue;  // never an event handler
        if (!value) {
            out += ' ';
            out += name;
            continue;
        }
        // The value as the browser would read it, tested as such and escaped once on output.
        const std::string decoded = decodeCharacterReferences(*value);
        if (name == "href" && !isSafeURL(decoded, URLUse::link)) continue;
        if (name == "src" && !isSafeURL(decoded, URLUse::image)) continue;
        out += ' ';
        out += name;
        out += "=\"";
        out += HTML::escapeAttribute(decoded);
        out += '"';
    }
    if (!tag.selfClosing) {
        out += '>';
    } else if (isVoidElement(tag.name)) {
        out += " />";
    } else {
        // A browser ignores the "/" of "<b/>" and would leave the element open over the rest of
        // the page; written as an empty element it closes at once.
        out += "></";
        out += tag.name;
        out += '>';
    }
}

// The index just after the HTML comment that starts at the "<!--" at lt: after its "-->" (or
// "--!>", or the "<!-->" and "<!--->" that browsers take as empty comments), or the end of the
// text when it never closes, as a browser reads it.
std::size_t commentEnd(std::string_view html, std::size_t lt) {
    std::size_t p = lt + 4;
    if (html.compare(p, 1, ">") == 0) return p + 1;
    if (html.compare(p, 2, "->") == 0) return p + 2;
    for (std::size_t dashes = html.find("--", p); dashes != npos; dashes = html.find("--", dashes + 1)) {
        if (html.compare(dashes + 2, 1, ">") == 0) return dashes + 3;
        if (html.compare(dashes + 2, 2, "!>") == 0) return dashes + 4;
    }
    return html.size();
}

// --- the URL test ---------------------------------------------------------------------------

// Inline image data a page may show: raster formats, which cannot carry script.
constexpr std::array<std::string_view, 4> inlineImageTypes = {"image/png", "image/gif", "image/jpeg", "image/webp"};

// The scheme rule on one spelling of the address: only what can run script is refused.
bool schemeAllowed(std::string_view address, URLUse use) {
    const std::string_view written = url::scheme(address);
    if (written.empty()) return true;  // relative, or the colon belongs to a path, query or fragment
    const std::string scheme = text::asciiLower(written);
    if (scheme == "javascript" || scheme == "vbscript") return false;
    if (scheme != "data") return true;
    if (use != URLUse::image) return false;
    const std::string_view rest = address.substr(written.size() + 1);
    for (std::string_view type : inlineImageTypes) {
        if (rest.size() > type.size() && text::asciiLower(rest.substr(0, type.size())) == type &&
            (rest[type.size()] == ';' || rest[type.size()] == ','))
            return true;
    }
    return false;
}

// Characters a browser drops from an address, or that hide a scheme from a reader: controls,
// white space anywhere, and invisible format characters.
bool isInvisible(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || text::isWhitespace(c) || c == 0x00AD ||
           (c >= 0x200B && c <= 0x200F) || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF;
}

std::string withoutInvisibles(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t start = i;
        char32_t c = text::decodeUTF8(s, i);
        if (!isInvisible(c)) out.append(s.substr(start, i - start));
    }
    return out;
}

// Named references that can spell URL punctuation or hide white space.
struct NamedReference {
    std::string_view name;
    char32_t value;
};
constexpr std::array<NamedReference, 12> namedReferences = {{
    {"colon", ':'}, {"Tab", '\t'},  {"NewLine", '\n'}, {"sol", '/'},   {"quest", '?'}, {"num", '#'},
    {"amp", '&'},   {"AMP", '&'},   {"nbsp", 0xA0},    {"lt", '<'},    {"gt", '>'},    {"period", '.'},
}};

// Decodes numeric character references (with or without ";") and the names above, once.
std::string decodeReferences(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] != '&') {
            out += s[i++];
            continue;
        }
        std::size_t j = i + 1;
        if (j < s.size() && s[j] == '#') {
            ++j;
            const bool hexadecimal = j < s.size() && (s[j] == 'x' || s[j] == 'X');
            if (hexadecimal) ++j;
            const int base = hexadecimal ? 16 : 10;
            std::uint32_t value = 0;
            std::size_t digits = 0;
            while (j < s.size()) {
                const int d = hex::value(s[j]);
                if (d < 0 || d >= base) break;
                value = std::min<std::uint32_t>(value * base + static_cast<std::uint32_t>(d), 0x110000);
                ++digits;
                ++j;
            }
            if (digits > 0) {
                if (j < s.size() && s[j] == ';') ++j;
                bool valid = value != 0 && value < 0x110000 && !(value >= 0xD800 && value <= 0xDFFF);
                text::appendUTF8(out, valid ? static_cast<char32_t>(value) : 0xFFFD);
                i = j;
                continue;
            }
        } else {
            bool matched = false;
            for (const auto& ref : namedReferences) {
                if (s.substr(j, ref.name.size()) == ref.name) {
                    std::size_t k = j + ref.name.size();
                    if (k < s.size() && s[k] == ';') ++k;
                    text::appendUTF8(out, ref.value);
                    i = k;
                    matched = true;
                    break;
                }
            }
            if (matched) continue;
        }
        out += s[i++];
    }
    return out;
}

}  // namespace

std::optional<std::pair<Tag, std::size_t>> parseTag(std::string_view html, std::size_t lt) {
    if (lt >= html.size() || html[lt] != '<') return std::nullopt;
    return Scanner(html).parse(lt);
}

std::string sanitize(std::string_view html) {
    std::string out;
    if (html.empty()) return out;
    out.reserve(html.size() + html.size() / 8);
    Scanner scanner(html);
    TagFinder finder(scanner);
    std::size_t i = 0;
    while (i < html.size()) {
        std::size_t special = html.find_first_of("<&", i);
        if (special == npos) {
            out.append(html.substr(i));
            break;
        }
        out.append(html.substr(i, special - i));
        i = special;
        if (html[i] == '&') {
            out += "&amp;";
            ++i;
            continue;
        }
        if (html.compare(i, 4, "<!--") == 0) {
            i = commentEnd(html, i);  // comments are the writer's, never shown
            continue;
        }
        if (auto tag = finder.find(i)) {
            render(tag->first, out);
            i = tag->second;
            continue;
        }
        out += "&lt;";
        ++i;
    }
    return out;
}

bool isSafeURL(std::string_view url, URLUse use) {
    // The address as written, trimmed; then as a browser or a careless writer might read it:
    // invisible characters removed, and character references decoded (repeatedly, so that
    // "&amp;#58;" cannot hide a colon either). Every spelling must pass.
    std::string spelling = text::trimWhitespace(url);
    if (!schemeAllowed(spelling, use)) return false;
    for (int round = 0; round < 4; ++round) {
        std::string visible = withoutInvisibles(spelling);
        if (!schemeAllowed(visible, use)) return false;
        if (visible.find('&') == npos) break;
        std::string decoded = decodeReferences(visible);
        if (decoded == visible) break;
        spelling = std::move(decoded);
        if (!schemeAllowed(spelling, use)) return false;
    }
    return schemeAllowed(withoutInvisibles(spelling), use);
}

}  // namespace welmora::HTMLSanitizer
