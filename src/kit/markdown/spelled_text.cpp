#include "kit/markdown/spelled_text.hpp"

#include "kit/markdown/node_literal.hpp"
#include "kit/markdown/parser.hpp"

#include <cmark-gfm/buffer.h>
#include <cmark-gfm/houdini.h>

#include <algorithm>
#include <string_view>

namespace welmora {
namespace {

bool isASCIIPunctuation(char c) {
    return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

constexpr std::string_view kSpelledEnDash = "\u2013";
constexpr std::string_view kSpelledEmDash = "\u2014";
constexpr std::string_view kEllipsis = "\u2026";

bool isCurlyQuote(std::string_view s) {
    return s.starts_with("\u2018") || s.starts_with("\u2019") || s.starts_with("\u201C") || s.starts_with("\u201D");
}

// The dashes the parser makes of a run of `hyphens` (two or more) hyphens: em dashes when the run divides by
// three, else en dashes when it divides by two, else em dashes followed by one or two en dashes.
std::string dashesFor(std::size_t hyphens) {
    std::size_t ems = 0, ens = 0;
    if (hyphens % 3 == 0) {
        ems = hyphens / 3;
    } else if (hyphens % 2 == 0) {
        ens = hyphens / 2;
    } else if (hyphens % 3 == 2) {
        ens = 1;
        ems = (hyphens - 2) / 3;
    } else {
        ens = 2;
        ems = (hyphens - 4) / 3;
    }
    std::string out;
    for (std::size_t i = 0; i < ems; ++i) out += kSpelledEmDash;
    for (std::size_t i = 0; i < ens; ++i) out += kSpelledEnDash;
    return out;
}

// The character that a reference "&...;" at the start of `source` stands for, and the length of
// the reference; nothing when it is no reference (the parser then keeps the "&").
std::optional<std::pair<std::string, std::size_t>> characterReference(std::string_view source) {
    if (source.size() < 2 || source.front() != '&') return std::nullopt;
    cmark_strbuf buffer;
    cmark_strbuf_init(cmark_get_default_mem_allocator(), &buffer, 0);
    const bufsize_t used = houdini_unescape_ent(&buffer, reinterpret_cast<const std::uint8_t*>(source.data() + 1),
                                                static_cast<bufsize_t>(source.size() - 1));
    std::optional<std::pair<std::string, std::size_t>> found;
    if (used > 0) {
        found.emplace(std::string(reinterpret_cast<const char*>(buffer.ptr), static_cast<std::size_t>(buffer.size)),
                      static_cast<std::size_t>(used) + 1);
    }
    cmark_strbuf_free(&buffer);
    return found;
}

// Reads `literal` off `source` from its start; nothing as soon as they differ by more than what
// the parser does to text.
std::optional<SpelledText> align(std::string_view source, std::string_view literal, References references) {
    SpelledText spelled;
    spelled.offsets.assign(literal.size() + 1, SpelledText::npos);
    std::size_t i = 0;  // in source
    std::size_t j = 0;  // in literal
    // Marks a literal range as one character spelled from `typed`.
    auto take = [&](std::size_t literalLength, std::string_view typed, std::size_t sourceLength) {
        spelled.offsets[j] = spelled.text.size();
        spelled.text += typed;
        j += literalLength;
        i += sourceLength;
    };
    while (j < literal.size()) {
        if (i >= source.size()) return std::nullopt;
        const std::string_view rest = source.substr(i);
        const std::string_view wanted = literal.substr(j);
        const char c = rest.front();
        if (c == '\\' && rest.size() > 1 && isASCIIPunctuation(rest[1]) && wanted.front() == rest[1]) {
            take(1, rest.substr(1, 1), 2);
        } else if (const auto reference = c == '&' ? characterReference(rest) : std::nullopt;
                   reference && wanted.starts_with(reference->first)) {
            take(reference->first.size(), references == References::kept ? rest.substr(0, reference->second) : reference->first,
                 reference->second);
        } else if ((c == '\'' || c == '"') && isCurlyQuote(wanted)) {
            take(3, rest.substr(0, 1), 1);
        } else if (c == '-' && (wanted.starts_with(kSpelledEnDash) || wanted.starts_with(kSpelledEmDash))) {
            // A lone hyphen stays a hyphen: only runs of two or more become dashes.
            const std::size_t hyphens = std::min(rest.find_first_not_of('-'), rest.size());
            if (hyphens < 2) return std::nullopt;
            const std::string dashes = dashesFor(hyphens);
            if (!wanted.starts_with(dashes)) return std::nullopt;
            take(dashes.size(), rest.substr(0, hyphens), hyphens);
        } else if (rest.starts_with("...") && wanted.starts_with(kEllipsis)) {
            take(kEllipsis.size(), "...", 3);
        } else if (c == '\0' && wanted.starts_with("\uFFFD")) {
            take(3, "\uFFFD", 1);
        } else if (c == wanted.front()) {
            // A multi-byte character maps at its first byte only.
            const unsigned char lead = static_cast<unsigned char>(c);
            const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            if (rest.substr(0, length) != wanted.substr(0, length)) return std::nullopt;
            take(length, rest.substr(0, length), length);
        } else {
            return std::nullopt;
        }
    }
    spelled.offsets[literal.size()] = spelled.text.size();
    return spelled;
}

}  // namespace

std::size_t SpelledText::literalOffset(std::size_t spelledOffset) const {
    const auto found = std::find(offsets.begin(), offsets.end(), spelledOffset);
    return found == offsets.end() ? npos : static_cast<std::size_t>(found - offsets.begin());
}

std::optional<SpelledText> spelledText(cmark_node* textNode, References references) {
    const MarkdownSource* source = MarkdownParser::sourceOf(textNode);
    const std::string_view literal = MarkdownNode::literal(textNode);
    if (source == nullptr || literal.empty()) return std::nullopt;
    int lineNumber = cmark_node_get_start_line(textNode);
    // The parser gives the paragraph that the header row of the table after it was taken from
    // no position, and the lines of its text runs count from 0: they are counted from where the
    // table says the paragraph began.
    cmark_node* block = cmark_node_parent(textNode);
    while (block != nullptr && cmark_node_parent(block) != nullptr && cmark_node_get_type(block) != CMARK_NODE_PARAGRAPH) {
        block = cmark_node_parent(block);
    }
    if (block != nullptr && cmark_node_get_type(block) == CMARK_NODE_PARAGRAPH && cmark_node_get_start_line(block) == 0) {
        cmark_node* table = cmark_node_next(block);
        if (table == nullptr || !MarkdownParser::isTable(table)) return std::nullopt;
        lineNumber += cmark_node_get_start_line(table);
    }
    const std::string_view line = source->line(lineNumber);
    // The parser's column of an inline node is sometimes a little off (on a paragraph's later,
    // indented lines): the literal is looked for at the column first, then around it.
    const long column = static_cast<long>(cmark_node_get_start_column(textNode)) - 1;
    constexpr long kSearch = 16;
    for (long step = 0; step <= 2 * kSearch; ++step) {
        const long start = column + (step % 2 == 0 ? step / 2 : -(step + 1) / 2);
        if (start < 0 || start >= static_cast<long>(line.size())) continue;
        if (std::optional<SpelledText> found = align(line.substr(static_cast<std::size_t>(start)), literal, references)) {
            return found;
        }
    }
    return std::nullopt;
}

}  // namespace welmora
