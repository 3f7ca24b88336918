/*
 * Escapes the bytes that HTML gives meaning to, in text and in double-quoted attribute values.
 * Each of the four public functions runs appendWith, which asks entityFor about every byte and
 * copies the runs between escaped bytes in single appends. Text escaping leaves quotes as they
 * are, while attribute escaping also turns them into entities.
 */
#include "kit/markdown/html_escape.hpp"

namespace welmora::HTML {

namespace {

// The entity for a byte that must be escaped, or nullptr.
const char* entityFor(char ch, bool attribute) {
    switch (ch) {
        case '&': return "&amp;";
        case '<': return "&lt;";
        case '>': return "&gt;";
        case '"': return attribute ? "&quot;" : nullptr;
        case '\'': return attribute ? "&#39;" : nullptr;
        default: return nullptr;
    }
}

// Copies the runs between escaped bytes whole.
void appendWith(std::string& out, std::string_view text, bool attribute) {
    // pending is where the run not yet copied begins. For example, "a<b" appends "a", then "&lt;",
    // and the final append copies "b".
    std::size_t pending = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char* entity = entityFor(text[i], attribute);
        if (entity == nullptr) continue;
        out.append(text, pending, i - pending);
        out += entity;
        pending = i + 1;
    }
    out.append(text, pending);
}

}  // namespace

std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendWith(out, text, false);
    return out;
}

std::string escapeAttribute(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    appendWith(out, value, true);
    return out;
}

void appendEscaped(std::string& out, std::string_view text) { appendWith(out, text, false); }
void appendEscapedAttribute(std::string& out, std::string_view value) { appendWith(out, value, true); }

}  // namespace welmora::HTML
