/*
 * Parses URL references into scheme, authority, path, query and fragment, rebuilds them as text,
 * and resolves a relative reference against a base in the manner of RFC 3986. parse checks every
 * byte and every percent escape before it splits anything, so a URL it returns holds only allowed
 * characters. resolve parses both inputs, combines their parts, normalises the target path through
 * removeDotSegments and returns toString of the result.
 */
#include "kit/support/url.hpp"

#include "kit/support/hex.hpp"
#include "kit/support/text.hpp"

#include <vector>

namespace welmora::url {

namespace {

bool isHex(char c) { return hex::value(c) >= 0; }

// Rejects space, every control byte and the ASCII characters that may not appear unescaped; every
// byte from 0x80 up passes, so UTF-8 text is kept without escaping.
bool allowedCharacter(unsigned char c) {
    if (c <= 0x20 || c == 0x7F) return false;
    switch (c) {
        case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
            return false;
        default:
            return true;  // bytes of non-ASCII characters are kept as they are
    }
}

bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool validScheme(std::string_view s) {
    if (s.empty() || !isASCIILetter(s[0])) return false;
    for (char c : s) {
        if (!isASCIILetter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view input) {
    // Splits the path at each "/" and keeps a stack of segments: "." is dropped and ".." pops the
    // last kept one, never above the root. For "/a/b/../c/./d" the stack ends as a, c, d, giving
    // "/a/c/d".
    std::vector<std::string_view> out;
    bool absolute = !input.empty() && input.front() == '/';
    std::string_view rest = absolute ? input.substr(1) : input;
    bool trailingSlash = false;
    while (true) {
        std::size_t slash = rest.find('/');
        std::string_view segment = rest.substr(0, slash);
        bool last = slash == std::string_view::npos;
        if (segment == ".") {
            // A "." or ".." as the final segment still names a directory, so the result must end
            // in "/": "/a/b/.." becomes "/a/", not "/a".
            trailingSlash = last;
        } else if (segment == "..") {
            if (!out.empty()) out.pop_back();
            trailingSlash = last;
        } else {
            out.push_back(segment);
            trailingSlash = false;
        }
        if (last) break;
        rest.remove_prefix(slash + 1);
    }
    std::string result = absolute ? "/" : "";
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i > 0) result += '/';
        result += out[i];
    }
    // The check on the last byte keeps "/.." from becoming "//": the stack is empty, the result is
    // already "/", and nothing is added.
    if (trailingSlash && !result.empty() && result.back() != '/') result += '/';
    return result;
}

}  // namespace

// Turns each "%XY" into the single byte 16·X+Y. UTF-8 validity and NUL are judged only on the
// whole decoded result, because one escape may be half of a multi-byte character ("%C3%A9" is
// one).
std::optional<std::string> percentDecode(std::string_view text, DecodedNUL nul) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // An escape needs two more bytes: for "%4" at the end, i + 2 equals the size and decoding
        // fails.
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hex::value(text[i + 1]), low = hex::value(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    if ((nul == DecodedNUL::refused && out.find('\0') != std::string::npos) || !text::isValidUTF8(out)) return std::nullopt;
    return out;
}

std::string percentEncode(std::string_view text, std::string_view kept) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (isASCIILetter(c) || (c >= '0' && c <= '9') || kept.find(c) != std::string_view::npos) {
            out += c;
        } else {
            out += '%';
            hex::append(out, static_cast<std::uint8_t>(c), hex::Letters::upper);
        }
    }
    return out;
}

std::string URL::host() const {
    if (!authority) return {};
    std::string_view a = *authority;
    std::size_t at = a.rfind('@');
    if (at != std::string_view::npos) a.remove_prefix(at + 1);
    if (!a.empty() && a.front() == '[') {
        std::size_t close = a.find(']');
        return std::string(a.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    return std::string(a.substr(0, a.rfind(':')));
}

// Trailing slashes are dropped first, so "/a/photo.JPG/" still gives "JPG"; only the last segment
// is searched.
std::string URL::pathExtension() const {
    std::string_view p = path;
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    std::string_view segment = p.substr(p.rfind('/') == std::string_view::npos ? 0 : p.rfind('/') + 1);
    std::size_t dot = segment.rfind('.');
    // A dot at the start of the segment is no extension: ".profile" gives "".
    if (dot == std::string_view::npos || dot == 0) return {};
    return std::string(segment.substr(dot + 1));
}

std::string URL::toString() const {
    std::string out;
    if (!scheme.empty()) out += scheme + ":";
    if (authority) out += "//" + *authority;
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

std::string_view scheme(std::string_view text) {
    std::size_t end = text.find_first_of(":/?#");
    if (end == std::string_view::npos || text[end] != ':') return {};
    std::string_view name = text.substr(0, end);
    return validScheme(name) ? name : std::string_view();
}

std::optional<URL> parse(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (!allowedCharacter(c)) return std::nullopt;
        if (c == '%' && (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))) return std::nullopt;
    }
    URL u;
    std::string_view rest = text;
    std::size_t schemeEnd = rest.find_first_of(":/?#");
    if (schemeEnd != std::string_view::npos && rest[schemeEnd] == ':') {
        std::string_view scheme = rest.substr(0, schemeEnd);
        if (!validScheme(scheme)) return std::nullopt;
        u.scheme = std::string(scheme);
        rest.remove_prefix(schemeEnd + 1);
    }
    // The fragment is cut off before the query, because "?" may appear inside a fragment: in
    // "p#x?y" the fragment is "x?y" and there is no query.
    std::size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
        u.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    std::size_t question = rest.find('?');
    if (question != std::string_view::npos) {
        u.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    // The authority runs to the first "/" of what remains; with no "/" the whole rest is authority
    // and the path is empty.
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        std::size_t slash = rest.find('/');
        u.authority = std::string(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    u.path = std::string(rest);
    return u;
}

// A reference with a scheme or an authority keeps its own path and query; one with an empty path
// keeps the base path and, lacking its own query, the base query; any other path is merged with
// the base path.
std::optional<std::string> resolve(std::string_view base, std::string_view reference) {
    auto b = parse(base);
    auto r = parse(reference);
    if (!b || !r || b->scheme.empty()) return std::nullopt;
    URL t;
    if (!r->scheme.empty()) {
        t = *r;
        t.path = removeDotSegments(r->path);
    } else {
        t.scheme = b->scheme;
        if (r->authority) {
            t.authority = r->authority;
            t.path = removeDotSegments(r->path);
            t.query = r->query;
        } else {
            t.authority = b->authority;
            if (r->path.empty()) {
                t.path = b->path;
                t.query = r->query ? r->query : b->query;
            } else {
                if (r->path.front() == '/') {
                    t.path = removeDotSegments(r->path);
                } else if (b->authority && b->path.empty()) {
                    t.path = removeDotSegments("/" + r->path);
                } else {
                    std::size_t slash = b->path.rfind('/');
                    std::string merged = slash == std::string::npos ? r->path : b->path.substr(0, slash + 1) + r->path;
                    t.path = removeDotSegments(merged);
                }
                t.query = r->query;
            }
        }
    }
    t.fragment = r->fragment;
    return t.toString();
}

}  // namespace welmora::url
